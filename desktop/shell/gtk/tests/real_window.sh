#!/bin/sh
# The built executable under a virtual display with fresh XDG folders: its window "QuillMox" is
# mapped at 1040x700 and stays until SIGTERM, and its first frame, read as soon as it is mapped,
# is not white (the window and the web view start in the splash's dark, before the page paints).
# Without a display it ends with 101 and the reason.
# The web engine's processes start with WEBKIT_DISABLE_DMABUF_RENDERER=1, which the program sets
# for them. With a window class, the window's WM_CLASS must name it (as its instance, GTK's
# program name), as the desktop entry's StartupWMClass does.
# Usage: real_window.sh with-xvfb.sh executable [window-class]
set -eu
with_xvfb=$1
grab="$(dirname "$with_xvfb")/grab_window.py"
exe=$2
class=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
unset QUILLMOX_DESKTOP_HOST WEBKIT_DISABLE_DMABUF_RENDERER

status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" >"$tmp/out" 2>"$tmp/err" || status=$?
test "$status" = 101
test "$(cat "$tmp/err")" = "error while running QuillMox GUI: cannot open a display (DISPLAY and WAYLAND_DISPLAY are unset)"

sh "$with_xvfb" sh -c '
  "$1" & pid=$!
  # Waits are bounded by the clock, not by a count of tries: on two busy processors a start
  # with its web engine takes tens of seconds (the ctest time-out is the outer bound).
  deadline=$(($(date +%s) + 240))
  # The toolkit also makes small unmapped windows of that name; wait for the real one.
  until window=$(xwininfo -root -tree 2>/dev/null | grep "\"QuillMox\".* 1040x700+"); do
    if [ "$(date +%s)" -gt $deadline ] || ! kill -0 $pid 2>/dev/null; then
      echo "no window"
      exit 1
    fi
    sleep 0.05
  done
  kill -0 $pid
  # The share of near-white pixels of the first frame; a white one is close to 1.
  id=$(echo "$window" | awk "{print \$1}")
  white=$(/usr/bin/python3 "$4" "$id")
  if ! awk -v w="$white" "BEGIN { exit !(w < 0.05) }"; then
    echo "the first frame is white ($white of its pixels)"
    kill -TERM $pid
    exit 1
  fi
  echo "first frame: $white of its pixels near white"
  renderer() {
    for child in $(cat /proc/$pid/task/*/children); do
      tr "\0" "\n" <"/proc/$child/environ" 2>/dev/null || true
    done | sed -n "s/^WEBKIT_DISABLE_DMABUF_RENDERER=//p" | sort -u
  }
  # The web engine starts its processes as the page loads; wait for them as for the window.
  until renderer=$(renderer) && [ -n "$renderer" ] || [ "$(date +%s)" -gt $deadline ]; do
    sleep 0.05
  done
  if [ "$renderer" != 1 ]; then
    echo "the web engine started with WEBKIT_DISABLE_DMABUF_RENDERER=\"$renderer\""
    kill -TERM $pid
    exit 1
  fi
  if [ -n "$3" ]; then
    wm_class=$(xprop -id "$id" WM_CLASS)
    case "$wm_class" in
      "WM_CLASS(STRING) = \"$3\", "*) echo "$wm_class" ;;
      *) echo "window class is not $3: $wm_class"; kill -TERM $pid; exit 1 ;;
    esac
  fi
  kill -TERM $pid
  wait $pid || true
' sh "$exe" "$tmp" "$class" "$grab"
echo "window QuillMox 1040x700"
