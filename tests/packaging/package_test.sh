#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb from the build tree and checks what a user would install:
# its metadata, its files, the desktop entry, and that the program in it finds
# every library it needs.
# Usage: package_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/tolvo-serial-sample_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no .deb built"
echo "built $(basename "$deb")"

info=$(dpkg-deb -I "$deb") || fail "dpkg-deb -I"
echo "$info" | grep -q '^ Package: tolvo-serial-sample$' || fail "package name"
echo "$info" | grep -q "^ Architecture: $(dpkg --print-architecture)$" || fail "architecture"
echo "$info" | grep -q '^ Section: electronics$' || fail "section"
depends=$(echo "$info" | sed -n 's/^ Depends: //p')
echo "Depends: $depends"
# Computed by shlibdeps: the toolkit and the C++ runtime must be in it.
for lib in libwxgtk3.2-1 libwxbase3.2-1 libgtk-3-0 libstdc++6 libc6; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib"
done

contents=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c"
echo "$contents" | grep -q ' ./usr/bin/tolvo_serial_sample$' || fail "program not in usr/bin"
echo "$contents" | grep -q ' ./usr/share/applications/tolvo_serial_sample.desktop$' || fail "desktop entry missing"
echo "$contents" | grep -E '^-rwxr-xr-x .* ./usr/bin/tolvo_serial_sample$' >/dev/null || fail "program not executable"

dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
desktop-file-validate "$work/root/usr/share/applications/tolvo_serial_sample.desktop" || fail "desktop entry invalid"
grep -q '^Exec=tolvo_serial_sample$' "$work/root/usr/share/applications/tolvo_serial_sample.desktop" || fail "Exec"
missing=$(ldd "$work/root/usr/bin/tolvo_serial_sample" | grep 'not found')
[ -z "$missing" ] || fail "unresolved libraries: $missing"
echo "package test passed"
