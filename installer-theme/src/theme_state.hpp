// The plug-in's module state and the window operations the two halves of the plug-in share.
// Windows only. Every access happens on the thread that owns the installer's main window, so
// nothing here is locked.
#pragma once

#include "theme_logic.hpp"

namespace vlm::installer_theme {

using DpiForWindowFn = UINT(WINAPI*)(HWND);

struct ThemeState {
  HWND main_window = nullptr;
  UINT scan_message = 0;
  BOOL scan_pending = FALSE;
  BOOL detecting = FALSE;
  int scheme = kSchemeLight;
  BOOL high_contrast = FALSE;
  HBRUSH background_brush[kSchemeCount] = {};
  HBRUSH field_brush[kSchemeCount] = {};
  HBITMAP side_bitmap[kSchemeCount] = {};
  // GetDpiForWindow of user32, looked up once by name (missing before Windows 10 1607).
  DpiForWindowFn dpi_for_window = nullptr;
  bool dpi_looked_up = false;
};

ThemeState& State();

// The role a window was tagged with (the reference data of its subclass), or None.
ThemeRole GetThemeRole(HWND hwnd);
// The class name (read into 32 characters) equals `name`, compared with lstrcmpiW.
bool IsWindowClass(HWND hwnd, const wchar_t* name);
// The colour of a decision in the current scheme.
COLORREF ResolveColor(PaintColor color);

// Painting (themed_paint.cpp).
int ScaleForDpi(HWND hwnd, int value);
HBRUSH BackgroundBrush();
void PaintThemedControl(HWND hwnd, HDC hdc, ThemeRole role);
HBRUSH CtlColorHandler(UINT msg, HDC hdc, HWND control);
void SetControlColors(HWND hwnd, ThemeRole role);
void LayoutFooterButtons(HWND main);

}  // namespace vlm::installer_theme
