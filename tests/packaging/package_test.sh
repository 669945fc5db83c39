#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package's own files: built twice, in two directories, and
# compared bit for bit (SOURCE_DATE_EPOCH from the last commit); lintian
# --pedantic on the binary packages with no error and no warning; the files,
# icons, desktop entry (against the running window), metainfo and manual
# pages checked. Installing it with only its Depends, purging it and running
# the installed programs are left to Debian's QA tools in chroots of their own
# (debian_qa.sh: sbuild, piuparts, autopkgtest), so nothing is installed here.
# Usage: package_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/tests/support/checks.sh"
finish() { echo "package test: $passes passed, $failures failed"; [ "$failures" = 0 ]; exit; }
name=tolvo_serial_sample pkg=tolvo-serial-sample

SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) || SOURCE_DATE_EPOCH=0
export SOURCE_DATE_EPOCH
build_in() {  # build_in DIR: the source tree as checked out, built there
  mkdir -p "$1/src"
  (cd "$root" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$1/src"
  (cd "$1/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$1/build.log" 2>&1)
}
for n in 1 2; do
  if ! build_in "$work/b$n"; then
    tail -n 30 "$work/b$n/build.log"
    fail "dpkg-buildpackage -us -uc -b (build $n)"
    finish
  fi
done
deb=$(ls "$work"/b1/${pkg}_*.deb)
echo "built $(basename "$deb") and $(cd "$work/b1" && ls ${pkg}-dbgsym_*.deb)"
for f in "$work"/b1/*.deb; do
  check "$(basename "$f") is the same in both builds" cmp -s "$f" "$work/b2/$(basename "$f")"
done

lint=$(lintian --pedantic --display-info "$work"/b1/*.deb 2>&1 | grep -v 'running with root privileges')
echo "$lint" | grep '^I:' | sed 's/^/  info left: /'
check "lintian --pedantic: no error${lint:+ ($(echo "$lint" | grep -c '^E:') E)}" bash -c "! grep -q '^E:' <<<\"\$0\"" "$lint"
check "lintian --pedantic: no warning" bash -c "! grep -q '^W:' <<<\"\$0\"" "$lint"
echo "$lint" | grep -E '^(E|W):' | sed 's/^/  /'

check "the package's data is xz-compressed" grep -qx data.tar.xz <<<"$(ar t "$deb")"
info=$(dpkg-deb -I "$deb")
check "section electronics" grep -q '^ Section: electronics$' <<<"$info"

x=$work/x
dpkg-deb -x "$deb" "$x"
ports=tolvo_serial_ports
files=(usr/bin/$name usr/share/applications/$name.desktop usr/share/man/man1/$name.1.gz
  usr/bin/$ports usr/share/man/man1/$ports.1.gz
  usr/lib/udev/tolvo_com_number usr/lib/udev/rules.d/60-tolvo-serial-sample.rules
  usr/share/metainfo/$name.metainfo.xml usr/share/icons/hicolor/scalable/apps/$name.svg
  usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz
  usr/share/doc/$pkg/examples/play_module.sh)
for size in 16 22 24 32 48 64 128 256; do files+=(usr/share/icons/hicolor/${size}x$size/apps/$name.png); done
for f in "${files[@]}"; do check "/$f is in the package" test -s "$x/$f"; done
for size in 16 22 24 32 48 64 128 256; do
  check "the ${size}px icon is ${size} x ${size}" \
    grep -q "PNG image data, $size x $size," <<<"$(file "$x/usr/share/icons/hicolor/${size}x$size/apps/$name.png")"
done
for prog in $name $ports; do
  check "$prog is stripped (its symbols are in the dbgsym package)" \
    bash -c "file '$x/usr/bin/$prog' | grep -q ', stripped'"
done
check "the package makes the record's directory" test -d "$x/var/lib/tolvo-serial-sample"
check "the udev helper is stripped" bash -c "file '$x/usr/lib/udev/tolvo_com_number' | grep -q ', stripped'"
check "the udev rule runs the helper where the package puts it" \
  grep -q 'IMPORT{program}="/usr/lib/udev/tolvo_com_number %p"' "$x/usr/lib/udev/rules.d/60-tolvo-serial-sample.rules"
check "the port list needs no GUI library" bash -c "! ldd '$x/usr/bin/$ports' | grep -qE 'libwx|libgtk'"

desktop=$x/usr/share/applications/$name.desktop
check "the desktop entry is valid" desktop-file-validate "$desktop"
check "the desktop entry names the icon" grep -qx "Icon=$name" "$desktop"
check "the desktop entry starts the program" grep -qx "Exec=$name" "$desktop"
# Docks match a window to its entry by the window's class.
cat >"$work/wm_class.sh" <<'EOF'
# the class of PROGRAM's window, as the X server has it
"$1" & p=$!
for _ in $(seq 600); do w=$(xdotool search --name '^tolvo_serial_sample$' 2>/dev/null | head -n1); [ -n "$w" ] && break; sleep 0.1; done
[ -n "$w" ] && xprop -id "$w" WM_CLASS | sed -n 's/.*= ".*", "\(.*\)"$/\1/p'
kill "$p"; wait "$p" 2>/dev/null
EOF
class=$(NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash "$work/wm_class.sh" "$x/usr/bin/$name" 2>/dev/null)
check "StartupWMClass is the window's class (${class:-no window})" grep -qx "StartupWMClass=$class" "$desktop"
meta=$(appstreamcli validate --no-net --explain "$x/usr/share/metainfo/$name.metainfo.xml" 2>&1)
echo "$meta" | grep -E '^(W|I):' | sed 's/^/  metainfo: /'
check "the metainfo validates without error" bash -c "! grep -q '^E:' <<<\"\$0\"" "$meta"
for page in "$name:drive a digital I/O module" "$ports:list the serial ports"; do
  prog=${page%%:*}
  manerr=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$x/usr/share/man/man1/$prog.1.gz" 2>&1 >"$work/man.txt")
  check "the manual page of $prog renders without a warning${manerr:+: $manerr}" test -z "$manerr"
  check "the manual page names $prog" grep -q "$prog - ${page#*:}" "$work/man.txt"
done

finish
