; SPDX-License-Identifier: MIT
; The Windows installer: the program into Program Files, a Start-menu entry,
; and an uninstaller registered in Add/Remove Programs; a finish page that can
; start the program. The uninstaller closes a running program first.
; makensis -INPUTCHARSET UTF8 -DVERSION=... -DEXE=... -DREADME=... -DLICENSE=...
;          -DIO_EXE=... -DICON=... -DWIZARD=... -DOUTFILE=... installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define NAME "tolvo_serial_sample"
!define UNINST "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
RequestExecutionLevel admin
; no "Nullsoft Install System" line above the buttons
BrandingText " "
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "MIT licence"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
; the stock title takes three lines, more than the page has room for
!define MUI_FINISHPAGE_TITLE "${NAME} ist installiert"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${NAME}.exe"
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

; The program's dialog: the system's dialog class, titled with the program's
; name (this installer's own windows have longer titles).
!define DIALOG_CLASS "#32770"

; A running program keeps its .exe: ask that it be closed (a silent
; uninstall closes it without asking), close every copy, and wait until the
; .exe can go. Nothing else is removed before it is gone, so giving up
; leaves the program whole.
Function un.removeProgram
  StrCpy $1 0
  next_window:
    FindWindow $0 "${DIALOG_CLASS}" "${NAME}"
    StrCmp $0 0 delete
    IfSilent close
    StrCmp $1 0 0 close
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${NAME} läuft noch.$\r$\n$\r$\nOK schließt das Programm und deinstalliert es." IDOK close
    Abort
  close:
    StrCpy $1 1
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    Sleep 200
    Goto next_window
  delete:
  ; the process ends a moment after its window
  StrCpy $2 0
  retry:
    ClearErrors
    Delete "$INSTDIR\${NAME}.exe"
    IfErrors 0 done
    IntOp $2 $2 + 1
    Sleep 100
    IntCmp $2 100 0 retry
    IfSilent give_up
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$INSTDIR\${NAME}.exe lässt sich nicht löschen: läuft das Programm noch?" IDRETRY next_window
  give_up:
    Abort
  done:
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=${NAME}.exe" "${EXE}"
  File "/oname=tolvo_serial_io.exe" "${IO_EXE}"
  File "/oname=README.txt" "${README}"
  File "/oname=LICENSE.txt" "${LICENSE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${NAME}.exe"
  WriteRegStr HKLM "${UNINST}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINST}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST}" "Publisher" "the ${NAME} developers"
  WriteRegStr HKLM "${UNINST}" "DisplayIcon" "$INSTDIR\${NAME}.exe"
  WriteRegStr HKLM "${UNINST}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINST}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.removeProgram
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$INSTDIR\tolvo_serial_io.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST}"
SectionEnd
