#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds wxWidgets for MinGW-w64 from Debian's own source package: static,
# base and core only, installed into a cache outside the checkout keyed by the
# wx version and these options, so a second run on the same machine skips it.
# Prints the install prefix on its last line.
set -euo pipefail

cache_root=${TOLVO_WX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo_serial_sample}
src_package=wxwidgets3.2

sudo=
[ "$(id -u)" = 0 ] || sudo=sudo

# apt-get source needs deb-src entries; make them from the machine's own deb
# entries, so the source comes from where the binaries come from.
ensure_deb_src() {
  apt-cache showsrc "$src_package" 2>/dev/null | grep -q '^Package:' && return 0
  local list=/etc/apt/sources.list.d/tolvo-deb-src.sources
  : | $sudo tee "$list" >/dev/null
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$list" ] && continue
    sed -n '/^Types:/s/^Types:.*/Types: deb-src/;p' "$f" | $sudo tee -a "$list" >/dev/null
    echo | $sudo tee -a "$list" >/dev/null
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/tolvo-deb-src.list >/dev/null
  fi
  $sudo apt-get update -q >/dev/null
}

ensure_deb_src
version=$(apt-cache showsrc "$src_package" | sed -n 's/^Version: //p' | sort -V | tail -n1)
[ -n "$version" ] || { echo "no source package $src_package" >&2; exit 1; }

# Everything not needed by a dialog of plain controls is off. The dfsg source
# carries no zlib, libpng, libjpeg, libtiff or expat, and of those Debian has
# a MinGW build only of zlib; without PNG the Tango art and SVG must go too.
wx_options=(
  -DwxBUILD_SHARED=OFF -DwxBUILD_MONOLITHIC=OFF -DwxBUILD_PRECOMP=ON
  -DwxBUILD_SAMPLES=OFF -DwxBUILD_TESTS=OFF -DwxBUILD_DEMOS=OFF -DwxBUILD_BENCHMARKS=OFF
  -DwxBUILD_INSTALL=ON -DwxUSE_GUI=ON
  -DwxUSE_ZLIB=sys -DwxUSE_LIBPNG=OFF -DwxUSE_LIBJPEG=OFF -DwxUSE_LIBTIFF=OFF -DwxUSE_EXPAT=OFF
  -DwxUSE_LIBWEBP=OFF -DwxUSE_NANOSVG=OFF -DwxUSE_SVG=OFF -DwxUSE_ARTPROVIDER_TANGO=OFF
  -DwxUSE_REGEX=OFF -DwxUSE_LIBLZMA=OFF -DwxUSE_LIBMSPACK=OFF
  -DwxUSE_XML=OFF -DwxUSE_XRC=OFF -DwxUSE_HTML=OFF -DwxUSE_WXHTML_HELP=OFF -DwxUSE_WEBVIEW=OFF -DwxUSE_STC=OFF
  -DwxUSE_AUI=OFF -DwxUSE_RIBBON=OFF -DwxUSE_PROPGRID=OFF -DwxUSE_RICHTEXT=OFF
  -DwxUSE_MEDIACTRL=OFF -DwxUSE_OPENGL=OFF -DwxUSE_DEBUGREPORT=OFF
  -DwxUSE_WEBREQUEST=OFF -DwxUSE_SOUND=OFF -DwxUSE_SECRETSTORE=OFF
  -DCMAKE_BUILD_TYPE=Release
)
key=$(printf '%s\n' "$version" "$(x86_64-w64-mingw32-g++ -dumpfullversion)" "${wx_options[@]}" | sha256sum | cut -c1-12)
prefix=$cache_root/wx-mingw-$version-$key
prefix=${prefix//[~+]/_}

if [ -f "$prefix/.complete" ]; then
  echo "wxWidgets $version for MinGW-w64: built before, in $prefix" >&2
  echo "$prefix"
  exit 0
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/progress.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-wx.XXXXXX")
# apt fetches as its own user, which must be able to write here.
chmod 755 "$work"; [ "$(id -u)" != 0 ] || chown _apt "$work" 2>/dev/null || true
trap 'rm -rf "$work"' EXIT
start=$SECONDS
echo "wxWidgets $version for MinGW-w64: fetching and unpacking Debian's source package" >&2
(cd "$work" && quietly "$work/fetch.log" apt-get source -q --download-only "$src_package=$version" &&
  quietly "$work/unpack.log" dpkg-source -x --no-check ./*.dsc src) >&2
rm -rf "$prefix"
echo "configuring wxWidgets (once; later builds take it from $cache_root)" >&2
quietly "$work/configure.log" cmake -S "$work/src" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_INSTALL_PREFIX="$prefix" "${wx_options[@]}" >&2
configured=$SECONDS
counting "building wxWidgets on $(nproc) cores" "$work/build.log" make_percent \
  cmake --build "$work/build" -j"$(nproc)" >&2
built=$SECONDS
quietly "$work/install.log" cmake --install "$work/build" >&2
touch "$prefix/.complete"
echo "wxWidgets done in $(seconds_since "$start") s: fetched and configured in $((configured - start)) s, built in $((built - configured)) s" >&2
echo "$prefix"
