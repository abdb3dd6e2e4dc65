#!/usr/bin/env bash
# Re-records the typescript fixtures: real programs at 80x24 under `script` (util-linux).
# Never run by the tests. Keys are fed with pauses so the full-screen programs draw first.
# Usage: bash record.sh   (from any directory; needs less, vim, top, git)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(git -C "$here" rev-parse --show-toplevel)"
sample="terminal_screen/screen.cpp"  # relative: no machine paths in the fixtures
export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8

# record NAME "KEYS-SCRIPT" COMMAND: runs COMMAND in a pty of 80x24, typing what KEYS-SCRIPT prints.
record() {
  local name="$1" keys="$2" command="$3" raw
  raw="$(mktemp)"
  (cd "$repo" && bash -c "$keys" | script -q -E never -O "$raw" -c "stty rows 24 cols 80; $command" >/dev/null)
  # Drop script's own first line ("Script started ...") and its closing line ("Script done ...").
  sed -e '1d' -e '$d' "$raw" > "$here/$name.typescript"
  rm -f "$raw"
}

record ls_color 'sleep 1' "ls -l --color=always /usr/bin | head -60"
record git_log 'sleep 1' "git --no-pager log --color=always --graph --decorate --stat -n 6 ce0966c"
record less 'sleep 1; printf " "; sleep 0.5; printf "G"; sleep 0.5; printf "q"' "less -R '$sample'"
record vim 'sleep 1.5; printf "20j"; sleep 0.5; printf "Ofoo bar \xe4\xb8\xad\xe6\x96\x87\x1b"; sleep 0.5; printf ":q!\r"; sleep 0.5' \
  "vim -u NONE -i NONE -N -c 'syntax on' -c 'set number' '$sample'"
record top 'sleep 3' "top -d 0.5 -n 4 -w 80"
