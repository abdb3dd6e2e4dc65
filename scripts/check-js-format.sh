#!/usr/bin/env bash
# The formatting of .prettierrc.json, checked with the Prettier pinned in package.json: fails
# (exit 1) on any JavaScript module that `prettier --write` would change, naming each file.
#
#   scripts/check-js-format.sh [--all]
#
# By default it reads the .js and .mjs files a change touches (scripts/changed-files.sh; the
# `lint_js_format` ctest entry). --all reads every tracked one (`make format-check`, part of
# `make lint`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
prettier=$root/node_modules/.bin/prettier
[[ -x $prettier ]] ||
  { echo "check-js-format: $prettier is missing (scripts/install-deps.sh)" >&2; exit 2; }
case ${1-} in
  --all) mapfile -t listed < <(git ls-files '*.js' '*.mjs') ;;
  '') mapfile -t listed < <(bash scripts/changed-files.sh check-js-format) ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
esac
files=()
for f in "${listed[@]}"; do
  [[ $f =~ \.m?js$ && -f $f ]] && files+=("$f")
done
if ((${#files[@]} == 0)); then
  echo "check-js-format: no JavaScript file to read"
  exit 0
fi
if ! "$prettier" --check --log-level warn "${files[@]}"; then
  echo "check-js-format: the files above differ from .prettierrc.json; prettier --write fixes them" >&2
  exit 1
fi
echo "check-js-format: ${#files[@]} files as .prettierrc.json writes them"
