#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What Windows users get, from a Windows build tree: a portable zip (the .exe,
# a README of their own, the licence) and an NSIS installer, both in
# BUILD_DIR/dist.
# Usage: package.sh BUILD_DIR VERSION
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd) version=$2
name=tolvo_serial_sample
dist=$build/dist
rm -rf "$dist"
mkdir -p "$dist/stage/$name"
stage=$dist/stage/$name
cp "$build/app/$name.exe" "$stage/$name.exe"
# The command line for scripts, a console program beside the dialog.
cp "$build/cli/tolvo_serial_io.exe" "$stage/tolvo_serial_io.exe"
# Text files with CR LF, as Notepad expects them; the README for Windows users
# has a UTF-8 mark, so that every Notepad shows its "ö" as one.
{ printf '\357\273\277'; sed "s/@VERSION@/$version/g; s/\$/\r/" "$root/packaging/windows/README.txt"; } >"$stage/README.txt"
sed 's/$/\r/' "$root/LICENSE" >"$stage/LICENSE.txt"
# Fixed times and order, so the same build gives the same zip.
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
touch -d "@$stamp" "$stage"/* "$stage"
(cd "$dist/stage" && TZ=UTC zip -q -X -D -r "$dist/$name-$version-windows-x64.zip" "$name")
python3 "$root/packaging/windows/wizard_bitmap.py" "$root/packaging/icons/$name-128.png" "$dist/stage/wizard.bmp"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$stage/$name.exe" -DIO_EXE="$stage/tolvo_serial_io.exe" -DREADME="$stage/README.txt" \
  -DLICENSE="$stage/LICENSE.txt" -DICON="$root/packaging/icons/$name.ico" -DWIZARD="$dist/stage/wizard.bmp" \
  -DOUTFILE="$dist/$name-$version-setup.exe" "$root/packaging/windows/installer.nsi"
rm -rf "$dist/stage"
ls -l "$dist"
