; A small installer that loads the theme plug-in the way the product's installer does: Initialize
; once the main window exists, Welcome on the welcome and finish pages with the six page
; controls. It walks through the welcome, components, directory, progress and finish pages, so it
; also serves for the checks by hand on Windows.
;   makensis -DPLUGIN_DIR=<folder with VelmoraTheme.dll> -DOUT_FILE=<installer.exe> test_installer.nsi
; With -DAUTO_ADVANCE the pages move on by themselves and the installer closes when done.
Unicode true
!addplugindir /x86-unicode "${PLUGIN_DIR}"
!include nsDialogs.nsh
!include WinMessages.nsh

Name "Velmora theme check"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$TEMP\VelmoraThemeCheck"
ShowInstDetails show
!ifdef AUTO_ADVANCE
AutoCloseWindow true
!endif

Var Page
Var Image
Var Title
Var Body
Var Hint
Var Note
Var Accent

Page custom WelcomePage
!ifndef AUTO_ADVANCE
Page components
Page directory
!endif
Page instfiles
!ifndef AUTO_ADVANCE
Page custom FinishPage
!endif

Function .onGUIInit
  VelmoraTheme::Initialize
  ; The subclass procedure lives in the plug-in: keep it loaded while the window lives.
  System::Call 'kernel32::LoadLibraryW(w "$PLUGINSDIR\VelmoraTheme.dll") p'
FunctionEnd

; Builds a page like the welcome and finish pages: side picture, title, three texts, accent bar.
!macro ThemedPage TITLE TEXT
  nsDialogs::Create 1018
  Pop $Page
  ${NSD_CreateBitmap} 0 0 35% 100% ""
  Pop $Image
  ${NSD_CreateLabel} 40% 10u 58% 20u "${TITLE}"
  Pop $Title
  ${NSD_CreateLabel} 40% 34u 58% 40u "${TEXT}"
  Pop $Body
  ${NSD_CreateLabel} 40% 78u 58% 12u "Light, dark or high contrast follow the Windows setting."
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
!ifdef AUTO_ADVANCE
  ${NSD_CreateTimer} AdvancePage 500
!endif
  nsDialogs::Show
!macroend

Function WelcomePage
  !insertmacro ThemedPage "Welcome to the Velmora theme check" "This installer installs nothing."
FunctionEnd

Function FinishPage
  !insertmacro ThemedPage "Theme check finished" "Nothing was installed."
FunctionEnd

!ifdef AUTO_ADVANCE
Function AdvancePage
  ${NSD_KillTimer} AdvancePage
  SendMessage $HWNDPARENT ${WM_NOTIFY_OUTER_NEXT} 1 0
FunctionEnd
!endif

Section "Required part" SecRequired
  SectionIn RO
  DetailPrint "Nothing to install."
SectionEnd

Section /o "Optional part" SecOptional
  DetailPrint "Still nothing to install."
SectionEnd
