#!/bin/sh
# Runs a command under a virtual display of its own and ends the display with it.
# The server chooses a free display number itself (-displayfd) and takes its lock atomically, so
# toolkit tests started side by side never pick the same number, as `xvfb-run -a` can. It never
# resets, so a client that connects just as the last one left is not refused.
# Usage: with-xvfb.sh command [argument ...]
set -eu
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
display=
read -r display <"$dir/display" || true
if [ -z "$display" ]; then
  echo "with-xvfb: the virtual display did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
unset WAYLAND_DISPLAY XAUTHORITY
export DISPLAY=":$display"
status=0
"$@" || status=$?
exit "$status"
