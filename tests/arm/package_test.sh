#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 and armhf packages (made by scripts/cross_arm.sh) as Debian's own
# tools see them, beside tests/packaging/package_test.sh for amd64: the two
# builds bit for bit the same; lintian --pedantic with no error and no
# warning; built for the architecture and stripped; then installed in the
# chroot with dpkg under qemu-user, where both programs find every library
# and the port list runs, and removed again, leaving nothing behind.
# Usage: package_test.sh OUT [ARCH...]   (default: arm64 armhf)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/checks.sh"
source "$root/scripts/arm_chroot.sh"
out=$1; shift
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)
name=tolvo_serial_sample ports=tolvo_serial_ports pkg=tolvo-serial-sample
# the desktop entry, metainfo and icons are named by the app's id
id=$(sed -n 's/^set(TOLVO_APP_ID \(.*\))$/\1/p' "$root/CMakeLists.txt")
sysroot=$(arm_root)

for arch in "${archs[@]}"; do
  echo "--- $arch"
  debs=("$out/$arch"/*.deb)
  deb=$(ls "$out/$arch"/${pkg}_*_"$arch".deb 2>/dev/null)
  if [ -z "$deb" ]; then
    fail "$arch: no package in $out/$arch (scripts/cross_arm.sh makes it)"
    continue
  fi
  for f in "${debs[@]}"; do
    check "$arch: $(basename "$f") is the same in both builds" cmp -s "$f" "$out/$arch/rebuild/$(basename "$f")"
  done
  lint=$(lintian --pedantic --display-info "${debs[@]}" 2>&1 | grep -v 'running with root privileges')
  echo "lintian --pedantic, $arch:${lint:- nothing}" | sed 's/^/  /'
  check "$arch: lintian --pedantic: no error" bash -c "! grep -q '^E:' <<<\"\$0\"" "$lint"
  check "$arch: lintian --pedantic: no warning" bash -c "! grep -q '^W:' <<<\"\$0\"" "$lint"

  info=$(dpkg-deb -I "$deb")
  check "$arch: Architecture: $arch" grep -q "^ Architecture: $arch$" <<<"$info"
  check "$arch: the package's data is xz-compressed" grep -qx data.tar.xz <<<"$(ar t "$deb")"
  depends=$(sed -n 's/^ Depends: //p' <<<"$info")
  for lib in libwxgtk3.2-1 libwxbase3.2-1 libgtk-3-0 libstdc++6 libc6; do
    check "$arch: Depends has $lib" grep -q "$lib" <<<"$depends"
  done
  x=$sysroot/build/$arch/x
  rm -rf "$x"
  dpkg-deb -x "$deb" "$x"
  case $arch in
    arm64) elf='ELF 64-bit LSB pie executable, ARM aarch64' loader=/lib/ld-linux-aarch64.so.1 ;;
    armhf) elf='ELF 32-bit LSB pie executable, ARM, EABI5' loader=/lib/ld-linux-armhf.so.3 ;;
  esac
  for prog in $name $ports; do
    kind=$(file -b "$x/usr/bin/$prog")
    check "$arch: $prog is $elf" grep -q "^$elf" <<<"$kind"
    check "$arch: $prog is stripped" grep -q ', stripped' <<<"$kind"
  done
  # the files that are not programs, from the same source as amd64's
  for f in usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
           usr/share/man/man1/$name.1.gz usr/share/man/man1/$ports.1.gz \
           usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/icons/hicolor/48x48/apps/$id.png \
           usr/share/doc/$pkg/copyright; do
    check "$arch: /$f is in the package" test -s "$x/$f"
  done

  if emulated dpkg -s "$pkg:$arch" >/dev/null 2>&1; then
    fail "$arch: $pkg is installed in the chroot already (left by an earlier run?)"
    continue
  fi
  log=$sysroot/build/$arch/install.log
  cp "$deb" "$sysroot/build/$arch/package.deb"
  if emulated dpkg -i "/build/$arch/package.deb" >"$log" 2>&1; then
    pass "$arch: dpkg -i installs it in the chroot (its hooks under qemu-user)"
    for prog in $name $ports; do
      libs=$(emulated "$loader" --list "/usr/bin/$prog" 2>&1)
      check "$arch: $prog finds every library" bash -c "! grep -q 'not found' <<<\"\$0\" && grep -q libc.so <<<\"\$0\"" "$libs"
    done
    check "$arch: the port list needs no GUI library" bash -c "! grep -qE 'libwx|libgtk' <<<\"\$0\"" \
      "$(emulated "$loader" --list /usr/bin/$ports 2>&1)"
    said=$(emulated $ports 2>&1)
    check "$arch: the installed port list runs (said: $said)" grep -q '^No port of COM 1-128 exists' <<<"$said"
    listed=$(emulated dpkg -L "$pkg")
    emulated dpkg --purge "$pkg" >>"$log" 2>&1
    if emulated dpkg -s "$pkg" >/dev/null 2>&1; then fail "$arch: dpkg --purge removes it"; else pass "$arch: dpkg --purge removes it"; fi
    left=$(while read -r f; do [ -f "$sysroot$f" ] && echo "$f"; done <<<"$listed")
    check "$arch: removing it leaves none of its files${left:+ (left: $left)}" test -z "$left"
  else
    cat "$log"
    fail "$arch: dpkg -i installs it in the chroot"
  fi
  rm -rf "$x" "$sysroot/build/$arch/package.deb"
done
echo "ARM package test: $passes passed, $failures failed"
[ "$failures" = 0 ]
