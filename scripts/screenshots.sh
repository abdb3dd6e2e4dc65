#!/bin/sh
# Makes the README's screenshots of the real window (docs/screenshots/window-dark.png and
# window-light.png): a mirrored session paired with the fake phone app, with the workspace panel,
# in both themes. It runs the built quillmox under a virtual display of its own with a session bus
# and the accessibility bus, through which scripts/screenshots.py drives the page.
# Usage: scripts/screenshots.sh [BUILD_DIR (default build/ci)] [OUT_DIR (default docs/screenshots)]
# Needs the build's quillmox and loopback_relay, node, git, Xvfb, dbus-run-session, at-spi2-core
# and python3-gi with GDK's and AT-SPI's introspection data (scripts/deps/desktop.list).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/ci}" && pwd)
out=${2:-$src/docs/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for program in "$build/entry/quillmox" "$build/testing/relay/loopback_relay"; do
  [ -x "$program" ] || { echo "screenshots: $program is not built" >&2; exit 1; }
done
exec dbus-run-session -- sh "$src/testing/display/with-xvfb.sh" sh -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  bus=$!
  status=0
  /usr/bin/python3 "$1/scripts/screenshots.py" "$2" "$3" || status=$?
  kill $bus 2>/dev/null || true
  exit $status
' sh "$src" "$build" "$out"
