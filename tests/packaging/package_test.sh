#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package of the release this machine runs: built twice, in two
# directories, and compared bit for bit (SOURCE_DATE_EPOCH from the last commit); lintian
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
# the desktop entry, metainfo and icons are named by the app's id
id=$(sed -n 's/^set(TOLVO_APP_ID \(.*\))$/\1/p' "$root/CMakeLists.txt")
[ -n "$id" ] || { fail "the app's id (TOLVO_APP_ID) in CMakeLists.txt"; finish; }

SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) || SOURCE_DATE_EPOCH=0
export SOURCE_DATE_EPOCH
# The package of the release this machine runs, as debian_qa.sh builds it for
# each release in a chroot of its own.
source "$root/scripts/releases.sh"
source "$root/scripts/ccache.sh"
release=$(host_release)
release_number "$release" >/dev/null || { fail "this machine's release ($release) is one we build for"; finish; }
build_in() {  # build_in DIR: the source tree as checked out, made the host release's and built there
  release_source "$release" "$1/src" || return 1
  # two real builds to compare: never through a compiler cache
  (cd "$1/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" without_ccache dpkg-buildpackage -us -uc -b >"$1/build.log" 2>&1)
}
for n in 1 2; do
  if ! build_in "$work/b$n"; then
    tail -n 30 "$work/b$n/build.log"
    fail "dpkg-buildpackage -us -uc -b (build $n)"
    finish
  fi
done
check "both builds ran the compilers themselves, through no compiler cache" \
  bash -c '! grep -qE "(^|[ /])ccache " "$0"/b[12]/build.log' "$work"
deb=$work/b1/${pkg}_$(release_version "$release")_$(dpkg --print-architecture).deb
check "the package is $release's version, $(release_version "$release")" test -f "$deb"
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
ports=tolvo_serial_ports io=tolvo_serial_io
files=(usr/bin/$name usr/share/applications/$id.desktop usr/share/man/man1/$name.1.gz
  usr/bin/$ports usr/share/man/man1/$ports.1.gz
  usr/bin/$io usr/share/man/man1/$io.1.gz usr/share/bash-completion/completions/$io
  usr/lib/udev/tolvo_com_number usr/lib/udev/rules.d/60-tolvo-serial-sample.rules
  usr/share/metainfo/$id.metainfo.xml usr/share/icons/hicolor/scalable/apps/$id.svg
  usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz
  usr/share/doc/$pkg/examples/play_module.sh usr/share/doc/$pkg/serial-ports.md.gz
  etc/tolvo-serial-sample/network-ports)
for size in 16 22 24 32 48 64 128 256; do files+=(usr/share/icons/hicolor/${size}x$size/apps/$id.png); done
for f in "${files[@]}"; do check "/$f is in the package" test -s "$x/$f"; done
# A message that sends its reader to a document: the one the package ships.
docs=$(grep -aoh '/usr/share/doc/[A-Za-z0-9_/+-][A-Za-z0-9._/+-]*[A-Za-z0-9_+-]' "$x/usr/bin/$io" | sort -u)
check "tolvo_serial_io's messages name a document (the Raspberry Pi UARTs')" test -n "$docs"
for doc in $docs; do
  check "tolvo_serial_io's messages name $doc, which the package ships" test -s "$x$doc"
done
check "/etc/tolvo-serial-sample/network-ports is a conffile" \
  grep -qx /etc/tolvo-serial-sample/network-ports <<<"$(dpkg-deb -I "$deb" conffiles 2>/dev/null)"
for size in 16 22 24 32 48 64 128 256; do
  check "the ${size}px icon is ${size} x ${size}" \
    grep -q "PNG image data, $size x $size," <<<"$(file "$x/usr/share/icons/hicolor/${size}x$size/apps/$id.png")"
done
for prog in $name $ports $io; do
  check "$prog is stripped (its symbols are in the dbgsym package)" \
    bash -c "file '$x/usr/bin/$prog' | grep -q ', stripped'"
done
check "the package makes the record's directory" test -d "$x/var/lib/tolvo-serial-sample"
check "the udev helper is stripped" bash -c "file '$x/usr/lib/udev/tolvo_com_number' | grep -q ', stripped'"
check "the udev rule runs the helper where the package puts it" \
  grep -q 'IMPORT{program}="/usr/lib/udev/tolvo_com_number %p"' "$x/usr/lib/udev/rules.d/60-tolvo-serial-sample.rules"
# libssl is loaded at the first TLS port's open, so dpkg-shlibdeps does not
# see it: Depends must name the package that holds it in this release all the same.
so=$(grep -aoh 'libssl\.so\.[0-9]*' "$x/usr/bin/$name" "$x/usr/bin/$io" | sort -u)
check "the programs load one libssl at run time (${so:-none found})" test "$(wc -w <<<"$so")" = 1
holder=$(dpkg-query -S "*/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$so" 2>/dev/null | sed -n '1s/:.*//p')
check "Depends names $so's package, ${holder:-none found} in $release" \
  bash -c '[ -n "$0" ] && tr ",|" "\n\n" <<<"$1" | awk "{print \$1}" | grep -qxF "$0"' "$holder" \
  "$(sed -n 's/^ Depends: //p' <<<"$info")"
for prog in $ports $io; do
  check "$prog needs no GUI library" bash -c "ldd '$x/usr/bin/$prog' >/dev/null && ! ldd '$x/usr/bin/$prog' | grep -qE 'libwx|libgtk'"
done
# The completion as bash runs it on a Tab: the actions, their options, the bits.
complete_to() {  # complete_to WANT WORDS...: the completion of the last word
  local want=$1; shift
  local got
  got=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _tolvo_serial_io; echo "${COMPREPLY[*]}"' _ "$x/usr/share/bash-completion/completions/$io" "$@")
  [ "$got" = "$want" ] || { echo "    $*<Tab> gave: $got"; return 1; }
}
check "bash completion: the actions after the COM number" complete_to "send-byte send-bit read" $io 64 ""
check "bash completion: re gives read" complete_to read $io 64 re
check "bash completion: --input after send-byte VALUE" complete_to --input $io 64 send-byte 3 --in
check "bash completion: --wait after read" complete_to --wait $io 64 read --w
check "bash completion: the bits of send-bit" complete_to "0 1 2 3 4 5 6 7" $io 64 send-bit ""

desktop=$x/usr/share/applications/$id.desktop
check "the desktop entry is valid" desktop-file-validate "$desktop"
check "the desktop entry names the icon" grep -qx "Icon=$id" "$desktop"
check "the desktop entry starts the program" grep -qx "Exec=$name" "$desktop"
check "the only desktop entry is the one named by the id" \
  test "$(cd "$x/usr/share/applications" && echo *)" = "$id.desktop"
# An upgrade from the entry's old name keeps a user's favourite: the entry
# and the metainfo both say what it was called.
check "the desktop entry says it was $name.desktop" grep -qx "X-Flatpak-RenamedFrom=$name.desktop;" "$desktop"
# Docks match a window to its entry by the window's class (the mapped
# dialog's: GDK's unmapped group leader carries the same title).
cat >"$work/wm_class.sh" <<'EOF'
# the class of PROGRAM's window, as the X server has it
"$1" & p=$!
for _ in $(seq 600); do w=$(xdotool search --onlyvisible --name '^tolvo_serial_sample$' 2>/dev/null | head -n1); [ -n "$w" ] && break; sleep 0.1; done
[ -n "$w" ] && xprop -id "$w" WM_CLASS | sed -n 's/.*= ".*", "\(.*\)"$/\1/p'
kill "$p"; wait "$p" 2>/dev/null
EOF
class=$(NO_AT_BRIDGE=1 bash "$root/scripts/xvfb.sh" bash "$work/wm_class.sh" "$x/usr/bin/$name" 2>/dev/null)
check "StartupWMClass is the window's class (${class:-no window})" grep -qx "StartupWMClass=$class" "$desktop"
metainfo=$x/usr/share/metainfo/$id.metainfo.xml
meta=$(appstreamcli validate --pedantic --no-net --explain "$metainfo" 2>&1)
echo "$meta" | grep -E '^(E|W|I|P):' | sed 's/^/  metainfo: /'
check "the metainfo validates without error or warning" bash -c "! grep -qE '^(E|W):' <<<\"\$0\"" "$meta"
# What the metainfo names must be what the package installs.
xpath() { python3 -c 'import sys, xml.etree.ElementTree as t; print(*[e.text for e in t.parse(sys.argv[1]).findall(sys.argv[2])])' "$metainfo" "$1"; }
check "the metainfo's id is $id" test "$(xpath id)" = "$id"
check "the metainfo launches the desktop entry ($(xpath launchable))" test "$(xpath launchable)" = "$id.desktop"
check "the metainfo names the old entry and id ($(xpath provides/id), $(xpath replaces/id))" \
  test "$(xpath provides/id) $(xpath replaces/id)" = "$name.desktop $name"
for page in "$name:drive a digital I/O module" "$ports:list the serial ports" \
  "$io:drive the I/O module from a shell, for scripts"; do
  prog=${page%%:*}
  manerr=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$x/usr/share/man/man1/$prog.1.gz" 2>&1 >"$work/man.txt")
  check "the manual page of $prog renders without a warning${manerr:+: $manerr}" test -z "$manerr"
  check "the manual page names $prog" grep -q "$prog - ${page#*:}" "$work/man.txt"
done

finish
