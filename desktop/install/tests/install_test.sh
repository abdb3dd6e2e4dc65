#!/usr/bin/env bash
# `make install` and `make uninstall` as their recipes run them, on this build tree: into a
# DESTDIR with blanks, over an older install. What is written passes desktop-file-validate and
# appstreamcli; the installed program's window has the class its desktop entry names; uninstall
# removes every file it wrote and nothing else. The Exec line of other prefixes is read back with
# GLib's key-file and shell parsers, as launchers read it.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR CMAKE
set -euo pipefail
src=$1
build=$2
cmake=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# desktop-file-validate with its hints (suggestions, not faults) left out.
validate_entry() {
  local found
  found=$(desktop-file-validate "$1" 2>&1 | grep -v ': hint: ' || true)
  [ -z "$found" ] || fail "desktop-file-validate: $found"
}
uninstall() {
  DESTDIR="$dest" "$cmake" -D "QUILLMOX_BUILD_DIR=$build" -D QUILLMOX_PREFIX=/usr/local \
    -P "$src/desktop/install/uninstall.cmake" >"$tmp/uninstall.log"
}

dest="$tmp/dest dir"
root="$dest/usr/local"

# An older install: other program bytes, another entry, a file of another program beside it.
mkdir -p "$root/bin" "$root/share/applications"
echo "older quillmox" >"$root/bin/quillmox"
printf '[Desktop Entry]\nType=Application\nName=Old\nExec=/old\n' >"$root/share/applications/quillmox.desktop"
touch -d '2020-01-01' "$root/bin/quillmox" "$root/share/applications/quillmox.desktop"
echo "another program's entry" >"$root/share/applications/other.desktop"

DESTDIR="$dest" "$cmake" --install "$build" --prefix /usr/local >"$tmp/install.log"

expected="./usr/local/bin/quillmox
./usr/local/share/applications/other.desktop
./usr/local/share/applications/quillmox.desktop"
for size in 128 16 22 24 256 32 48 512 64; do
  expected+="
./usr/local/share/icons/hicolor/${size}x${size}/apps/quillmox.png"
done
expected+="
./usr/local/share/metainfo/quillmox.metainfo.xml"
listed=$(cd "$dest" && find . \( -type f -o -type l \) | LC_ALL=C sort)
[ "$listed" = "$expected" ] || fail "installed files differ:
$listed"

cmp "$build/entry/quillmox" "$root/bin/quillmox" || fail "bin/quillmox is not the built program"
[ -x "$root/bin/quillmox" ] || fail "bin/quillmox is not executable"
entry="$root/share/applications/quillmox.desktop"
validate_entry "$entry"
appstreamcli validate --no-net "$root/share/metainfo/quillmox.metainfo.xml" >"$tmp/appstream.out" ||
  fail "appstreamcli: $(cat "$tmp/appstream.out")"

value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Exec)" = /usr/local/bin/quillmox ] || fail "Exec=$(value Exec)"
[ "$(value Terminal)" = false ] || fail "Terminal=$(value Terminal)"
[ "$(value Categories)" = "Development;TerminalEmulator;" ] || fail "Categories=$(value Categories)"
[ "$(value Icon)" = quillmox ] || fail "Icon=$(value Icon)"
grep -q '<launchable type="desktop-id">quillmox.desktop</launchable>' \
  "$root/share/metainfo/quillmox.metainfo.xml" || fail "the metainfo launches no quillmox.desktop"

# The icons are the logo at the size of their folder (the small ones drawn again and compared).
for icon in "$root"/share/icons/hicolor/*/apps/quillmox.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read(24)
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert "%dx%d" % (width, height) == sys.argv[2], "%dx%d" % (width, height)' "$icon" "$size" ||
    fail "$icon is not a ${size} PNG"
  if [ "${size%%x*}" -le 64 ]; then
    python3 "$src/desktop/assets/draw_logo.py" "${size%%x*}" "$tmp/logo.png"
    cmp "$icon" "$tmp/logo.png" || fail "$icon is not the logo"
  fi
done

# The window of the installed program has the class that StartupWMClass names.
class=$(value StartupWMClass)
[ -n "$class" ] || fail "the entry has no StartupWMClass"
sh "$src/desktop/shell/gtk/tests/real_window.sh" "$src/testing/display/with-xvfb.sh" \
  "$root/bin/quillmox" "$class" || fail "the installed program's window"

uninstall
left=$(cd "$dest" && find . \( -type f -o -type l \))
[ "$left" = ./usr/local/share/applications/other.desktop ] || fail "uninstall left: $left"
# Again: nothing more to remove, and no error.
uninstall

# Other prefixes: the Exec line reads back, by GLib's rules, as the installed program's path.
for prefix in "/opt/quill mox" '/o/"a$b`c\d' '/o/100%' "/o/it's"; do
  rm -rf "$tmp/entry"
  "$cmake" -D "QUILLMOX_ENTRY_TEMPLATE=$src/desktop/install/quillmox.desktop.in" \
    -D "QUILLMOX_ENTRY_WORK_DIR=$tmp" -D "QUILLMOX_ENTRY_EXECUTABLE=$prefix/bin/quillmox" \
    -D "QUILLMOX_ENTRY_DESTINATION=$tmp/entry" \
    -P "$src/desktop/install/install_desktop_entry.cmake" >/dev/null
  validate_entry "$tmp/entry/quillmox.desktop"
  /usr/bin/python3 -c 'import sys
import gi
gi.require_version("GLib", "2.0")
from gi.repository import GLib
entry = GLib.KeyFile()
entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
# A launcher expands the field codes ("%%" is "%") and splits the rest as a shell would.
argv = GLib.shell_parse_argv(entry.get_string("Desktop Entry", "Exec").replace("%%", "%"))[1]
assert argv == [sys.argv[2]], argv' "$tmp/entry/quillmox.desktop" "$prefix/bin/quillmox" ||
    fail "Exec for the prefix $prefix"
done
echo "install, validators, window class, uninstall: passed"
