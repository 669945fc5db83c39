#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs, only those still missing.
set -euo pipefail
packages=(
  g++ cmake make pkg-config file dpkg-dev
  libgtest-dev
  libwxgtk3.2-dev libgtk-3-dev libx11-dev
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 nsis zip unzip
  adwaita-icon-theme librsvg2-common fonts-dejavu-core
  xvfb xauth openbox xdotool socat imagemagick
  desktop-file-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
