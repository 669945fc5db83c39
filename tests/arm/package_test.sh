#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 and armhf packages of every release (made by scripts/cross_arm.sh)
# as Debian's own tools of that release see them, beside
# tests/packaging/package_test.sh for amd64: the two builds bit for bit the
# same; lintian --pedantic of the release's own chroot with no error and no
# warning; built for the architecture and stripped, depending on every
# library its programs load under the name the release gives it (on Debian
# 13's armhf the 64-bit time_t "t64" names); then installed in the release's
# chroot with apt from Debian's archive alone, its hooks under qemu-user,
# where both programs find every library and the port list runs, and
# removed again, leaving nothing behind.
# Usage: package_test.sh OUT [ARCH...]   (default: arm64 armhf; TOLVO_RELEASES
#        as for scripts/cross_arm.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/checks.sh"
source "$root/scripts/arm_chroot.sh"
out=$1; shift
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)
name=tolvo_serial_sample ports=tolvo_serial_ports io=tolvo_serial_io pkg=tolvo-serial-sample
# the desktop entry, metainfo and icons are named by the app's id
id=$(sed -n 's/^set(TOLVO_APP_ID \(.*\))$/\1/p' "$root/CMakeLists.txt")

for release in $(arm_releases); do
arm_use "$release"
sysroot=$(arm_root)
version=$(release_version "$release")
arm_lock
for arch in "${archs[@]}"; do
  echo "--- $release $arch"
  o=$out/$release/$arch
  deb=$o/${pkg}_${version}_$arch.deb
  if [ ! -f "$deb" ]; then
    fail "$release $arch: no ${deb##*/} in $o (scripts/cross_arm.sh makes it)"
    continue
  fi
  debs=("$o"/*.deb)
  for f in "${debs[@]}"; do
    check "$release $arch: $(basename "$f") is the same in both builds" cmp -s "$f" "$o/rebuild/$(basename "$f")"
  done
  check "$release $arch: the $release chroot has its lintian" test -x "$sysroot/usr/bin/lintian"
  lintdir=$sysroot/build/$arch/lint
  rm -rf "$lintdir" && mkdir -p "$lintdir" && cp "${debs[@]}" "$lintdir/"
  lint=$(in_chroot bash -c 'lintian --pedantic --display-info /build/$0/lint/*.deb' "$arch" 2>&1 |
         grep -v 'running with root privileges')
  rm -rf "$lintdir"
  echo "lintian --pedantic of $release ($(in_chroot dpkg-query -W -f '${Version}' lintian)), $arch:${lint:- nothing}" | sed 's/^/  /'
  check "$release $arch: lintian --pedantic: no error" bash -c "! grep -q '^E:' <<<\"\$0\"" "$lint"
  check "$release $arch: lintian --pedantic: no warning" bash -c "! grep -q '^W:' <<<\"\$0\"" "$lint"

  info=$(dpkg-deb -I "$deb")
  check "$release $arch: Architecture: $arch" grep -q "^ Architecture: $arch$" <<<"$info"
  check "$release $arch: the package's data is xz-compressed" grep -qx data.tar.xz <<<"$(ar t "$deb")"
  depends=$(sed -n 's/^ Depends: //p' <<<"$info")
  x=$sysroot/build/$arch/x
  rm -rf "$x"
  dpkg-deb -x "$deb" "$x"
  # Every library the programs load, by the name of the package that holds
  # it in this release: a package built against another release's libraries
  # names packages this one does not have (libgtk-3-0 for libgtk-3-0t64).
  # libssl, loaded at the first TLS port's open, is no NEEDED entry: found by
  # the name the programs load it by.
  t=$(arm_triplet "$arch")
  for so in $({ readelf -d "$x/usr/bin/$name" "$x/usr/bin/$ports" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
                grep -aoh 'libssl\.so\.[0-9]*' "$x/usr/bin/$name" "$x/usr/bin/$io"; } | sort -u); do
    holder=$(in_chroot dpkg-query -S "*/$t/$so" 2>/dev/null | sed -n '1s/:.*//p')
    check "$release $arch: Depends names $so's package, ${holder:-none found} in $release" \
      bash -c '[ -n "$0" ] && tr ",|" "\n\n" <<<"$1" | awk "{print \$1}" | grep -qxF "$0"' "$holder" "$depends"
  done
  case $arch in
    arm64) elf='ELF 64-bit LSB pie executable, ARM aarch64' loader=/lib/ld-linux-aarch64.so.1 ;;
    armhf) elf='ELF 32-bit LSB pie executable, ARM, EABI5' loader=/lib/ld-linux-armhf.so.3 ;;
  esac
  for prog in $name $ports $io; do
    kind=$(file -b "$x/usr/bin/$prog")
    check "$release $arch: $prog is $elf" grep -q "^$elf" <<<"$kind"
    check "$release $arch: $prog is stripped" grep -q ', stripped' <<<"$kind"
  done
  # the files that are not programs, from the same source as amd64's
  for f in usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
           usr/share/man/man1/$name.1.gz usr/share/man/man1/$ports.1.gz usr/share/man/man1/$io.1.gz \
           usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/icons/hicolor/48x48/apps/$id.png \
           usr/share/doc/$pkg/copyright; do
    check "$release $arch: /$f is in the package" test -s "$x/$f"
  done

  if emulated dpkg -s "$pkg:$arch" >/dev/null 2>&1; then
    fail "$release $arch: $pkg is installed in the chroot already (left by an earlier run?)"
    continue
  fi
  log=$sysroot/build/$arch/install.log
  cp "$deb" "$sysroot/build/$arch/${deb##*/}"
  # apt finds what it depends on in Debian's archive, the only source the
  # chroot knows (the build dependencies have brought it there already)
  if emulated apt-get install -y -q --no-install-recommends "/build/$arch/${deb##*/}" >"$log" 2>&1; then
    pass "$release $arch: apt installs it in the $release chroot (its hooks under qemu-user)"
    for prog in $name $ports $io; do
      libs=$(emulated "$loader" --list "/usr/bin/$prog" 2>&1)
      check "$release $arch: $prog finds every library" bash -c "! grep -q 'not found' <<<\"\$0\" && grep -q libc.so <<<\"\$0\"" "$libs"
    done
    check "$release $arch: the port list needs no GUI library" bash -c "! grep -qE 'libwx|libgtk' <<<\"\$0\"" \
      "$(emulated "$loader" --list /usr/bin/$ports 2>&1)"
    check "$release $arch: tolvo_serial_io needs no GUI library" bash -c "! grep -qE 'libwx|libgtk' <<<\"\$0\"" \
      "$(emulated "$loader" --list /usr/bin/$io 2>&1)"
    said=$(emulated $io 33 read 2>&1); code=$?
    check "$release $arch: the installed tolvo_serial_io refuses the absent COM 33 with exit 3 (said: $said)" \
      bash -c "[ $code = 3 ] && grep -q 'absent' <<<\"\$0\"" "$said"
    said=$(emulated $ports 2>&1)
    check "$release $arch: the installed port list runs (said: $said)" grep -q '^No port of COM 1-128 exists' <<<"$said"
    listed=$(emulated dpkg -L "$pkg")
    emulated dpkg --purge "$pkg" >>"$log" 2>&1
    if emulated dpkg -s "$pkg" >/dev/null 2>&1; then fail "$release $arch: dpkg --purge removes it"; else pass "$release $arch: dpkg --purge removes it"; fi
    left=$(while read -r f; do [ -f "$sysroot$f" ] && echo "$f"; done <<<"$listed")
    check "$release $arch: removing it leaves none of its files${left:+ (left: $left)}" test -z "$left"
  else
    cat "$log"
    fail "$release $arch: apt installs it in the $release chroot"
  fi
  rm -rf "$x" "$sysroot/build/$arch/${deb##*/}"
done
arm_unlock
done
echo "ARM package test: $passes passed, $failures failed"
[ "$failures" = 0 ]
