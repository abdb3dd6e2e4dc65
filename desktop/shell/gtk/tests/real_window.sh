#!/bin/sh
# The built executable under a virtual display with fresh XDG folders: its window "QuillMox" is
# mapped at 1040x700 and stays until SIGTERM. Without a display it ends with 101 and the reason.
# Usage: real_window.sh with-xvfb.sh executable
set -eu
with_xvfb=$1
exe=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
unset QUILLMOX_DESKTOP_HOST

status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" >"$tmp/out" 2>"$tmp/err" || status=$?
test "$status" = 101
test "$(cat "$tmp/err")" = "error while running QuillMox GUI: cannot open a display (DISPLAY and WAYLAND_DISPLAY are unset)"

sh "$with_xvfb" sh -c '
  "$1" & pid=$!
  tries=0
  # The toolkit also makes small unmapped windows of that name; wait for the real one.
  until xwininfo -root -tree 2>/dev/null | grep -q "\"QuillMox\".* 1040x700+"; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then echo "no window"; exit 1; fi
    sleep 0.05
  done
  kill -0 $pid
  kill -TERM $pid
  wait $pid || true
' sh "$exe" "$tmp"
echo "window QuillMox 1040x700"
