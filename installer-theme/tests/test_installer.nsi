; A small installer that loads the theme plug-in the way the product's installer does: Initialize
; once the main window exists, Welcome on the welcome and finish pages with the six page
; controls. It walks through the welcome, components, directory, progress and finish pages, so it
; also serves for the checks by hand on Windows.
;   makensis -DPLUGIN_DIR=<folder with VelmoraTheme.dll> -DOUT_FILE=<installer.exe> test_installer.nsi
; With -DSMOKE the installer is driven by the smoke test through files in the folder that the
; environment variable VLM_THEME_SMOKE_DIR names: once a page is shown and painted it writes
; <page>.ready, listing its visible controls (scope, control ID, class and screen rectangle), and
; it moves on to the next page when <page>.go appears. The installer closes after the last page.
Unicode true
!addplugindir /x86-unicode "${PLUGIN_DIR}"
!include nsDialogs.nsh
!include WinMessages.nsh

Name "Velmora theme check"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$TEMP\VelmoraThemeCheck"
ShowInstDetails show

Var Page
Var Image
Var Title
Var Body
Var Hint
Var Note
Var Accent

Page custom WelcomePage
Page components "" ComponentsShow
Page directory "" DirectoryShow
Page instfiles "" InstFilesShow
Page custom FinishPage

Function .onGUIInit
  ; The plug-in keeps itself loaded from here until the installer ends.
  VelmoraTheme::Initialize
!ifdef SMOKE
  Call SmokeStartTicks
!endif
FunctionEnd

!ifdef SMOKE
!define WM_NOTIFY_OUTER_NEXT 0x408  ; WM_USER + 8: the installer's request to move on
!define SMOKE_TICK_MS 100

Var SmokeDir
Var SmokePage
; 0: the page was just shown; 1: one tick passed with the page ready; 2: reported; 3: moving on.
Var SmokeState
Var SmokeReport
Var SmokeInstalled

; Each page names itself; the handshake starts over for it.
!macro SmokePage NAME
  StrCpy $SmokePage "${NAME}"
  StrCpy $SmokeState 0
!macroend

; Writes "<scope> <id> <class> <left> <top> <right> <bottom>" for every visible child of PARENT.
Function SmokeReportChildren
  Exch $R0 ; scope
  Exch
  Exch $R1 ; parent
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  Push $R8
  Push $R9
  StrCpy $R2 0
  System::Call '*(i, i, i, i) p .R9'
  loop:
    FindWindow $R2 "" "" $R1 $R2
    StrCmp $R2 0 done
    System::Call 'user32::IsWindowVisible(p R2) i .R3'
    StrCmp $R3 0 loop
    System::Call 'user32::GetDlgCtrlID(p R2) i .R3'
    System::Call 'user32::GetClassNameW(p R2, w .R4, i 64)'
    System::Call 'user32::GetWindowRect(p R2, p R9)'
    System::Call '*$R9(i .R5, i .R6, i .R7, i .R8)'
    FileWrite $SmokeReport "$R0 $R3 $R4 $R5 $R6 $R7 $R8$\n"
    Goto loop
  done:
  System::Free $R9
  Pop $R9
  Pop $R8
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; The client area of the main window in screen coordinates, then every control of the main
; window and of the page.
Function SmokeWriteReport
  ; The report is no step of the installation: the progress page must not list it.
  SetDetailsPrint none
  FileOpen $SmokeReport "$SmokeDir\$SmokePage.tmp" w
  System::Call '*(i, i, i, i) p .r9'
  System::Call 'user32::GetClientRect(p $HWNDPARENT, p r9)'
  System::Call 'user32::MapWindowPoints(p $HWNDPARENT, p 0, p r9, i 2)'
  System::Call '*$9(i .r5, i .r6, i .r7, i .r8)'
  System::Free $9
  FileWrite $SmokeReport "client 0 - $5 $6 $7 $8$\n"
  Push $HWNDPARENT
  Push main
  Call SmokeReportChildren
  FindWindow $0 "#32770" "" $HWNDPARENT
  Push $0
  Push page
  Call SmokeReportChildren
  FileClose $SmokeReport
  Rename "$SmokeDir\$SmokePage.tmp" "$SmokeDir\$SmokePage.ready"
  SetDetailsPrint both
FunctionEnd

; Runs on the main window's timer. Timer messages come after every posted message and every
; pending paint, so the tick after a page became ready finds it painted; the wait between two
; ticks lets the window's pixels reach the screen before the page is reported.
Function SmokeTick
  StrCmp $SmokePage "" tick_done
  StrCmp $SmokeState 0 0 not_shown
    ; The progress page is ready once its work is done and the Next button is enabled again. The
    ; sections run on a thread of their own: the window is looked at only after their last step.
    StrCmp $SmokePage instfiles 0 +2
      StrCmp $SmokeInstalled 1 0 tick_done
    ; The first page is built before the window is shown.
    System::Call 'user32::IsWindowVisible(p $HWNDPARENT) i .r1'
    StrCmp $1 0 tick_done
    FindWindow $0 "#32770" "" $HWNDPARENT
    System::Call 'user32::IsWindowVisible(p r0) i .r1'
    StrCmp $1 0 tick_done
    GetDlgItem $0 $HWNDPARENT 1
    System::Call 'user32::IsWindowEnabled(p r0) i .r1'
    StrCmp $1 0 tick_done
    StrCpy $SmokeState 1
    Goto tick_done
  not_shown:
  StrCmp $SmokeState 1 0 not_ready
    Call SmokeWriteReport
    StrCpy $SmokeState 2
    Goto tick_done
  not_ready:
  StrCmp $SmokeState 2 0 tick_done
    IfFileExists "$SmokeDir\$SmokePage.go" 0 tick_done
    StrCpy $SmokeState 3
    SendMessage $HWNDPARENT ${WM_NOTIFY_OUTER_NEXT} 1 0
  tick_done:
FunctionEnd

Function .onInit
  ReadEnvStr $SmokeDir VLM_THEME_SMOKE_DIR
  StrCmp $SmokeDir "" 0 +2
    Abort
FunctionEnd

; The ticks come from a timer of the main window that the test's own plug-in keeps running through
; every page.
Function SmokeStartTicks
  GetFunctionAddress $0 SmokeTick
  Push ${SMOKE_TICK_MS}
  Push $0
  SmokeTimer::Start
FunctionEnd
!endif

!macro ShownPage NAME
!ifdef SMOKE
  !insertmacro SmokePage "${NAME}"
!endif
!macroend

Function ComponentsShow
  !insertmacro ShownPage components
FunctionEnd

Function DirectoryShow
  !insertmacro ShownPage directory
FunctionEnd

Function InstFilesShow
  !insertmacro ShownPage instfiles
FunctionEnd

; Builds a page like the welcome and finish pages: side picture, title, three texts, accent bar.
!macro ThemedPage NAME TITLE TEXT
  nsDialogs::Create 1018
  Pop $Page
  ${NSD_CreateBitmap} 0 0 35% 100% ""
  Pop $Image
  ${NSD_CreateLabel} 40% 10u 58% 20u "${TITLE}"
  Pop $Title
  ${NSD_CreateLabel} 40% 34u 58% 40u "${TEXT}"
  Pop $Body
  ${NSD_CreateLabel} 40% 78u 58% 12u "Light, dark or high contrast, as Windows is set."
  Pop $Hint
  ${NSD_CreateLabel} 40% 94u 58% 12u "Change the setting now to see the page follow."
  Pop $Note
  ${NSD_CreateLabel} 40% 30u 20% 2u ""
  Pop $Accent
  ; Popped in this order: side picture, title, three secondary texts, accent bar.
  Push $Accent
  Push $Note
  Push $Hint
  Push $Body
  Push $Title
  Push $Image
  VelmoraTheme::Welcome
  !insertmacro ShownPage "${NAME}"
  nsDialogs::Show
!macroend

Function WelcomePage
  !insertmacro ThemedPage welcome "Welcome to the Velmora theme check" "This installer installs nothing."
FunctionEnd

Function FinishPage
  !insertmacro ThemedPage finish "Theme check finished" "Nothing was installed."
FunctionEnd

Section "Required part" SecRequired
  SectionIn RO
  DetailPrint "Nothing to install."
SectionEnd

Section /o "Optional part" SecOptional
  DetailPrint "Still nothing to install."
SectionEnd

!ifdef SMOKE
Section "-Smoke test handshake"
  StrCpy $SmokeInstalled 1
SectionEnd
!endif
