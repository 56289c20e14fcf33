; The per-user Windows installer, built by scripts/package-windows with Debian's makensis:
;   makensis -DVERSION=0.1.0 -DSTAGE=<the zip's folder> -DFILES=<uninstall list> -DICON=<.ico>
;            -DOUTFILE=<setup.exe> voxmere.nsi
; It installs the same files as the zip into %LOCALAPPDATA%\Programs\Voxmere without
; administrator rights. The program keeps its own files in %LOCALAPPDATA%\Voxmere (it never uses a
; folder under %LOCALAPPDATA%\Programs as its base folder), so the uninstaller and an upgrade can
; replace the program folder without touching the user's settings and models.
;
; Command line (besides NSIS's own /S and /D=):
;   setup.exe /AUTOSTART       with /S: also start Voxmere at login
;   uninstall.exe /REMOVEDATA  with /S: also delete the user's files and models
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define APP Voxmere
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program holds this mutex while it runs (app/instance_lock_win32.cpp).
!define INSTANCE_MUTEX "Local\Voxmere.Instance"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} ${VERSION} setup"
VIAddVersionKey /LANG=0 "CompanyName" "Voxmere developers"
VIAddVersionKey /LANG=0 "LegalCopyright" "Voxmere developers, MIT licence"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\voxmere.exe"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The first is the fallback for every other Windows language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Hungarian"

LangString SecProgram ${LANG_ENGLISH} "Voxmere (program and Start menu shortcut)"
LangString SecProgram ${LANG_HUNGARIAN} "Voxmere (program és Start menü parancsikon)"
LangString SecAutostart ${LANG_ENGLISH} "Start at login"
LangString SecAutostart ${LANG_HUNGARIAN} "Indítás bejelentkezéskor"
LangString SecUnProgram ${LANG_ENGLISH} "Voxmere (the program)"
LangString SecUnProgram ${LANG_HUNGARIAN} "Voxmere (a program)"
LangString SecUnData ${LANG_ENGLISH} "Also delete my settings, commands, models and log"
LangString SecUnData ${LANG_HUNGARIAN} "A beállításaim, parancsaim, modelljeim és a napló törlése is"
LangString Running ${LANG_ENGLISH} "Voxmere is running. Quit it (tray icon, $\"Kilepes$\") and click Retry."
LangString Running ${LANG_HUNGARIAN} "A Voxmere fut. Lépj ki belőle (tálcaikon, $\"Kilepes$\"), majd kattints az Újra gombra."

; Files in use cannot be replaced: wait until the user has quit the running program. A silent
; run ends with status 2 instead.
!macro WAIT_FOR_QUIT
    ${Do}
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
        ${If} $0 == 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        IfSilent 0 +3
            SetErrorLevel 2
            Quit
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" /SD IDCANCEL IDRETRY +2
            Quit
    ${Loop}
!macroend

Section "$(SecProgram)" SecProgramId
    SectionIn RO
    !insertmacro WAIT_FOR_QUIT
    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\voxmere.exe" "" "$INSTDIR\voxmere.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Voxmere developers"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\voxmere.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "$(SecAutostart)" SecAutostartId
SectionEnd

; The login entry follows the checkbox, also when an upgrade unticks it.
Section "-autostart"
    ${If} ${SectionIsSelected} ${SecAutostartId}
        WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\voxmere.exe"'
    ${Else}
        DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
    ${EndIf}
SectionEnd

; (After the sections: it needs their numbers.)
Function .onInit
    SetShellVarContext current
    ; Ticked when asked for, or when an earlier install already starts Voxmere at login.
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/AUTOSTART" $R1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecAutostartId} ${SF_SELECTED}
    ${Else}
        ReadRegStr $R1 HKCU "${RUN_KEY}" "${APP}"
        ${If} $R1 != ""
            SectionSetFlags ${SecAutostartId} ${SF_SELECTED}
        ${EndIf}
    ${EndIf}
FunctionEnd

Section "un.$(SecUnProgram)" SecUnProgramId
    SectionIn RO
    !insertmacro WAIT_FOR_QUIT
    ; Only what the installer put there: when the program folder is also the base folder (an
    ; install into another folder with /D=), the user's files stay.
    !include "${FILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"

    Delete "$SMPROGRAMS\${APP}.lnk"
    ReadRegStr $0 HKCU "${RUN_KEY}" "${APP}"
    ${If} $0 == '"$INSTDIR\voxmere.exe"'
        DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
    ${EndIf}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(SecUnData)" SecUnDataId
    RMDir /r "$LOCALAPPDATA\${APP}"
    ; The same files when the program folder served as the base folder.
    Delete "$INSTDIR\command_words_hu.json"
    Delete "$INSTDIR\replacements.json"
    Delete "$INSTDIR\settings.json"
    Delete "$INSTDIR\tray_debug.log"
    Delete "$INSTDIR\last_dictation.wav"
    Delete "$INSTDIR\last_dictation.wav.tmp"
    RMDir /r "$INSTDIR\models"
    RMDir /r "$INSTDIR\sounds"
    RMDir "$INSTDIR"
SectionEnd

Function un.onInit
    SetShellVarContext current
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/REMOVEDATA" $R1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecUnDataId} ${SF_SELECTED}
    ${EndIf}
FunctionEnd
