#!/bin/sh
# The built executable on a desktop whose panel has a StatusNotifier watcher: its tray indicator
# registers with the desktop entry's name as its Id, so the panel knows it as the launcher's
# application. Run inside its own session bus and virtual display.
# Usage: tray_indicator.sh executable desktop-entry-template
set -eu
exe=$1
name=$(basename "$2" .desktop.in)
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  # The web engine's processes outlive the program by a moment and may still write to its cache:
  # the removal is tried again until it goes through, bounded by the clock.
  deadline=$(($(date +%s) + 30))
  until rm -rf "$tmp" 2>/dev/null || [ "$(date +%s)" -gt "$deadline" ]; do sleep 0.05; done
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
unset QUILLMOX_DESKTOP_HOST

mkfifo "$tmp/watcher"
/usr/bin/python3 "$(dirname "$0")/status_notifier_watcher.py" >"$tmp/watcher" &
watcher=$!
exec 3<"$tmp/watcher"
read -r ready <&3
[ "$ready" = ready ] || { echo "the watcher did not start: $ready"; exit 1; }

"$exe" >"$tmp/out" 2>"$tmp/err" &
pid=$!
read -r id <&3 || true
read -r title <&3 || true
wait "$watcher" || { echo "no indicator registered"; cat "$tmp/err"; exit 1; }
echo "$id, $title"
[ "$id" = "Id=$name" ] || { echo "the indicator's Id is not $name"; exit 1; }
[ "$title" = "Title=QuillMox" ]
