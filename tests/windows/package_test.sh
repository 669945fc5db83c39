#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a Windows user downloads: the .exe imports only system DLLs and shows
# the project's icon; the zip holds the .exe, a README for Windows users and
# the licence, as Windows text; the installer, with the project's icon and run
# silently under Wine, puts the program, its Start-menu entry and its
# Add/Remove Programs entry in place, the installed program starts, and the
# uninstaller, run while the program runs, closes it and takes all of it away.
# Runs inside sandbox.sh, on the display in $DISPLAY.
# Usage: package_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/wine_env.sh" "$@"
build=$(cd "$1" && pwd)
name=tolvo_serial_sample
exe=$build/app/$name.exe io=$build/cli/tolvo_serial_io.exe
icon=$(dirname "$0")/../../packaging/icons/$name.ico
cleanup() { wineserver -k 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

echo "--- the .exe"
check "it is a 64-bit Windows GUI program" \
  bash -c "x86_64-w64-mingw32-objdump -f '$exe' | grep -q 'pei-x86-64' &&
           x86_64-w64-mingw32-objdump -p '$exe' | grep -q 'Subsystem.*(Windows GUI)'"
check "tolvo_serial_io.exe is a 64-bit Windows console program" \
  bash -c "x86_64-w64-mingw32-objdump -f '$io' | grep -q 'pei-x86-64' &&
           x86_64-w64-mingw32-objdump -p '$io' | grep -q 'Subsystem.*(Windows CUI)'"
system_dlls='^(advapi32|comctl32|comdlg32|gdi32|kernel32|msvcrt|ole32|oleacc|oleaut32|shell32|shlwapi|user32|uxtheme|version|winspool\.drv|uuid|rpcrt4|winmm|imm32|ws2_32|secur32|crypt32)(\.dll)?$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
echo "imports: $(echo $imports)"
foreign=$(grep -Ev "$system_dlls" <<<"$imports")
check "it imports only system DLLs${foreign:+ (not: $(echo $foreign))}" test -z "$foreign"
io_foreign=$(x86_64-w64-mingw32-objdump -p "$io" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls")
check "tolvo_serial_io.exe imports only system DLLs${io_foreign:+ (not: $(echo $io_foreign))}" test -z "$io_foreign"
check "it carries the common controls 6 manifest" grep -aq 'Microsoft.Windows.Common-Controls' "$exe"
# Explorer, the taskbar and Apps show a program's first icon group, and
# Windows sorts named groups before numbered ones and by name.
icon_groups() { wrestool -l --type=14 "$1" 2>/dev/null | sed -n "s/^--type=14 --name=\('\?\)\([^' ]*\)\1 .*/\2/p"; }
same_images() {  # same_images PE GROUP: the group holds the images of the project's .ico
  rm -rf "$work/icons" && mkdir -p "$work/icons/ours" "$work/icons/pe"
  cp "$icon" "$work/icons/ours/i.ico"
  wrestool -x --type=14 --name="$2" "$1" >"$work/icons/pe/i.ico" || return 1
  (cd "$work/icons/ours" && icotool -x i.ico) && (cd "$work/icons/pe" && icotool -x i.ico) || return 1
  rm "$work/icons"/*/i.ico
  diff -r "$work/icons/ours" "$work/icons/pe" >/dev/null
}
first=$(icon_groups "$exe" | head -n1)
check "its first icon group is the program's own (first: $first)" test "$first" = TOLVO_SERIAL_SAMPLE
check "that group holds every image of packaging/icons/$name.ico" same_images "$exe" "$first"

echo "--- the zip"
zip=$(ls "$build"/dist/$name-*-windows-x64.zip 2>/dev/null | head -n1)
check "the zip was built" test -n "$zip"
if [ -n "$zip" ]; then
  listing=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
  check "it holds the program, README and licence (has: $listing)" \
    test "$listing" = "$name/LICENSE.txt $name/README.txt $name/tolvo_serial_io.exe $name/$name.exe "
  mkdir "$work/unzipped" && unzip -q "$zip" -d "$work/unzipped"
  check "its program is the one built" cmp -s "$exe" "$work/unzipped/$name/$name.exe"
  check "its tolvo_serial_io.exe is the one built" cmp -s "$io" "$work/unzipped/$name/tolvo_serial_io.exe"
  readme=$work/unzipped/$name/README.txt
  for f in README.txt LICENSE.txt; do
    check "$f ends every line with CR LF" bash -c "! grep -qv \$'\r\$' '$work/unzipped/$name/$f'"
  done
  check "README.txt is plain text, not the Markdown README (no links or images)" \
    bash -c "! grep -qE '\]\(|^#|\`' '$readme'"
  check "README.txt starts with a UTF-8 mark, so Notepad shows its umlauts" \
    test "$(head -c3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf
  check "README.txt names the version of the zip" \
    bash -c "grep -q '$(basename "$zip" | sed 's/^[^-]*-\([0-9.]*\)-.*/\1/')' '$readme' && ! grep -q @VERSION@ '$readme'"
fi

echo "--- the installer"
setup=$(ls "$build"/dist/$name-*-setup.exe 2>/dev/null | head -n1)
check "the installer was built" test -n "$setup"
[ -n "$setup" ] || { echo "package test: $passes passed, $failures failed"; exit 1; }
check "the installer shows the project's icon" same_images "$setup" "$(icon_groups "$setup" | head -n1)"
wine wineboot -i >/dev/null 2>&1
dir="$WINEPREFIX/drive_c/Program Files/$name"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$name.lnk"
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$name"
regval() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v v="$1" '$1 == v {$1=""; $2=""; sub(/^ +/, ""); print}'; }

timeout 120 wine "$setup" /S; code=$?
wineserver -w
check "the silent install ends with 0 (got $code)" test "$code" = 0
for f in "$name.exe" tolvo_serial_io.exe README.txt LICENSE.txt uninstall.exe; do
  check "Program Files/$name/$f is installed" test -s "$dir/$f"
done
check "the installed program is the one built" cmp -s "$exe" "$dir/$name.exe"
check "the Start menu has an entry" test -s "$menu"
check "Add/Remove Programs lists it" test "$(regval DisplayName)" = "$name"
check "with its uninstaller" test "$(regval UninstallString)" = "\"C:\\Program Files\\$name\\uninstall.exe\""
check "with the program's icon" test "$(regval DisplayIcon)" = "C:\\Program Files\\$name\\$name.exe"
check "with a publisher" test -n "$(regval Publisher)"
size=$(($(regval EstimatedSize) + 0)) folder=$(du -sk --apparent-size "$dir" | cut -f1)
check "with the size of its folder in KiB, to 5 % (says $size, the folder has $folder)" \
  test $((size * 20)) -ge $((folder * 19)) -a $((size * 20)) -le $((folder * 21))
check "the uninstaller shows the project's icon" same_images "$dir/uninstall.exe" "$(icon_groups "$dir/uninstall.exe" | head -n1)"

# The uninstaller runs while the program does: it must close it, or its
# .exe would stay behind.
wine "$dir/$name.exe" & app=$!
check "the installed program opens its dialog" \
  bash -c "wine '$build/tests/windows/win_probe.exe' wait >/dev/null 2>&1"

timeout 120 wine "$dir/uninstall.exe" /S; code=$?
check "the silent uninstall ends with 0 (got $code)" test "$code" = 0
# Waited for, generously: Wine on a loaded machine is slow to end a program.
for _ in $(seq 600); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
check "it closed the running program" bash -c "! kill -0 $app 2>/dev/null"
kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
timeout 60 wineserver -w  # the uninstaller runs on from a copy of itself
check "the program's folder is gone" test ! -e "$dir"
check "the Start-menu entry is gone" test ! -e "$menu"
check "Add/Remove Programs no longer lists it" bash -c "! wine reg query '$key' >/dev/null 2>&1"

echo "package test: $passes passed, $failures failed"
[ "$failures" = 0 ]
