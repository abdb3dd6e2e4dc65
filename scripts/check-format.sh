#!/usr/bin/env bash
# The formatting of .clang-format, checked with clang-format 14: fails (exit 1) on any C++ source
# or header that `clang-format -i` would change, naming each spot.
#
#   scripts/check-format.sh [--all]
#
# By default it reads the .cpp and .hpp files a change touches (scripts/changed-files.sh, the
# selection of the naming check; the `lint_format` ctest entry). --all reads every tracked one
# (`make format-check`, part of `make lint`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format-14 >/dev/null ||
  { echo "check-format: clang-format-14 is missing (scripts/install-deps.sh)" >&2; exit 2; }
case ${1-} in
  --all) mapfile -t listed < <(git ls-files '*.cpp' '*.hpp') ;;
  '') mapfile -t listed < <(bash scripts/changed-files.sh check-format) ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
esac
files=()
for f in "${listed[@]}"; do
  [[ $f =~ \.(cpp|hpp)$ && -f $f ]] && files+=("$f")
done
if ((${#files[@]} == 0)); then
  echo "check-format: no C++ file to read"
  exit 0
fi
if ! clang-format-14 --style=file --dry-run --Werror "${files[@]}"; then
  echo "check-format: the spots above differ from .clang-format; clang-format -i fixes them" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format writes them"
