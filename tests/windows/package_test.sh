#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a Windows user downloads: the .exe imports only system DLLs; the zip
# holds the .exe, README and licence; the installer, run silently under Wine,
# puts the program, its Start-menu entry and its Add/Remove Programs entry in
# place, the installed program starts, and the uninstaller takes all of it away.
# Runs inside sandbox.sh, on the display in $DISPLAY.
# Usage: package_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/wine_env.sh" "$@"
build=$(cd "$1" && pwd)
name=tolvo_serial_sample
exe=$build/app/$name.exe
cleanup() { wineserver -k 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

echo "--- the .exe"
check "it is a 64-bit Windows GUI program" \
  bash -c "x86_64-w64-mingw32-objdump -f '$exe' | grep -q 'pei-x86-64' &&
           x86_64-w64-mingw32-objdump -p '$exe' | grep -q 'Subsystem.*(Windows GUI)'"
system_dlls='^(advapi32|comctl32|comdlg32|gdi32|kernel32|msvcrt|ole32|oleacc|oleaut32|shell32|shlwapi|user32|uxtheme|version|winspool\.drv|uuid|rpcrt4|winmm|imm32|ws2_32)(\.dll)?$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
echo "imports: $(echo $imports)"
foreign=$(grep -Ev "$system_dlls" <<<"$imports")
check "it imports only system DLLs${foreign:+ (not: $(echo $foreign))}" test -z "$foreign"
check "it carries the common controls 6 manifest" grep -aq 'Microsoft.Windows.Common-Controls' "$exe"

echo "--- the zip"
zip=$(ls "$build"/dist/$name-*-windows-x64.zip 2>/dev/null | head -n1)
check "the zip was built" test -n "$zip"
if [ -n "$zip" ]; then
  listing=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
  check "it holds the program, README and licence (has: $listing)" \
    test "$listing" = "$name/LICENSE.txt $name/README.txt $name/$name.exe "
  mkdir "$work/unzipped" && unzip -q "$zip" -d "$work/unzipped"
  check "its program is the one built" cmp -s "$exe" "$work/unzipped/$name/$name.exe"
fi

echo "--- the installer"
setup=$(ls "$build"/dist/$name-*-setup.exe 2>/dev/null | head -n1)
check "the installer was built" test -n "$setup"
[ -n "$setup" ] || { echo "package test: $passes passed, $failures failed"; exit 1; }
wine wineboot -i >/dev/null 2>&1
dir="$WINEPREFIX/drive_c/Program Files/$name"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$name.lnk"
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$name"
regval() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v v="$1" '$1 == v {$1=""; $2=""; sub(/^ +/, ""); print}'; }

timeout 120 wine "$setup" /S; code=$?
wineserver -w
check "the silent install ends with 0 (got $code)" test "$code" = 0
for f in "$name.exe" README.txt LICENSE.txt uninstall.exe; do
  check "Program Files/$name/$f is installed" test -s "$dir/$f"
done
check "the installed program is the one built" cmp -s "$exe" "$dir/$name.exe"
check "the Start menu has an entry" test -s "$menu"
check "Add/Remove Programs lists it" test "$(regval DisplayName)" = "$name"
check "with its uninstaller" test "$(regval UninstallString)" = "\"C:\\Program Files\\$name\\uninstall.exe\""

wine "$dir/$name.exe" & app=$!
if wine "$build/tests/windows/win_probe.exe" wait >/dev/null 2>&1; then
  pass "the installed program opens its dialog"
  wine "$build/tests/windows/win_probe.exe" close
else
  fail "the installed program opens its dialog"
fi
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill "$app" 2>/dev/null; wait "$app" 2>/dev/null

timeout 120 wine "$dir/uninstall.exe" /S; code=$?
wineserver -w  # the uninstaller runs on from a copy of itself
check "the silent uninstall ends with 0 (got $code)" test "$code" = 0
check "the program's folder is gone" test ! -e "$dir"
check "the Start-menu entry is gone" test ! -e "$menu"
check "Add/Remove Programs no longer lists it" bash -c "! wine reg query '$key' >/dev/null 2>&1"

echo "package test: $passes passed, $failures failed"
[ "$failures" = 0 ]
