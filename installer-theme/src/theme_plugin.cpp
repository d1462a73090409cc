// The plug-in's entry points, its module state and the subclass procedure that every themed
// window shares. The decisions live in theme_logic.cpp; this file reads windows and sends
// messages.
#include "plugin_api.hpp"
#include "theme_state.hpp"

#include <commctrl.h>
#include <dwmapi.h>
#include <uxtheme.h>

namespace vlm::installer_theme {

namespace {

constexpr UINT_PTR kSubclassId = 1;
constexpr wchar_t kScanMessageName[] = L"Marrowick.Velmora.InstallerTheme.Scan";
constexpr UINT kMsgGoToPage = WM_USER + 8;          // the installer moves to another page
constexpr UINT kMsgCustomPageReady = WM_USER + 13;  // a custom page has been created
constexpr UINT kMsgDpiChanged = 0x02E0;
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr int kClassNameChars = 32;
constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightTheme[] = L"AppsUseLightTheme";

static_assert(sizeof(HIGHCONTRASTW) == 12, "the high-contrast query is made with a 12-byte structure");
static_assert(static_cast<int>(SystemColor::Window) == COLOR_WINDOW);
static_assert(static_cast<int>(SystemColor::WindowText) == COLOR_WINDOWTEXT);
static_assert(static_cast<int>(SystemColor::ButtonFace) == COLOR_BTNFACE);
static_assert(static_cast<int>(SystemColor::ButtonText) == COLOR_BTNTEXT);
static_assert(static_cast<int>(SystemColor::GrayText) == COLOR_GRAYTEXT);
static_assert(static_cast<int>(SystemColor::Highlight) == COLOR_HIGHLIGHT);
static_assert(kStaticBitmapType == SS_BITMAP);
static_assert(kButtonImageOrPushLikeMask == (BS_ICON | BS_BITMAP | BS_PUSHLIKE));
static_assert(kEdgeExStyles == (WS_EX_STATICEDGE | WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE));
static_assert(kBorderStyle == WS_BORDER);
static_assert(kStatePushed == BST_PUSHED && kStateHot == BST_HOT);
static_assert(kUiHideFocus == UISF_HIDEFOCUS && kUiHideAccel == UISF_HIDEACCEL);

constinit ThemeState g_state{};

LRESULT CALLBACK ThemeSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR role);

bool Subclass(HWND hwnd, ThemeRole role) {
  return SetWindowSubclass(hwnd, ThemeSubclassProc, kSubclassId, static_cast<DWORD_PTR>(role)) != FALSE;
}

void FreeThemeResources() {
  for (int scheme = 0; scheme < kSchemeCount; ++scheme) {
    if (g_state.background_brush[scheme] != nullptr) DeleteObject(g_state.background_brush[scheme]);
    if (g_state.field_brush[scheme] != nullptr) DeleteObject(g_state.field_brush[scheme]);
    if (g_state.side_bitmap[scheme] != nullptr) DeleteObject(g_state.side_bitmap[scheme]);
    g_state.background_brush[scheme] = nullptr;
    g_state.field_brush[scheme] = nullptr;
    g_state.side_bitmap[scheme] = nullptr;
  }
}

// Called by the installer before it unloads the library, which it does only after its window is
// gone: by then the main window's WM_NCDESTROY has removed the subclass and freed every GDI object.
UINT_PTR __cdecl OnPluginMessage(PluginMessage) { return 0; }

void PostScan(HWND main) {
  if (g_state.scan_message == 0 || g_state.scan_pending) return;
  g_state.scan_pending = PostMessageW(main, g_state.scan_message, 0, 0);
}

bool ParentIsPageOfMain(HWND parent) {
  return parent != nullptr && IsWindowClass(parent, L"#32770") && GetParent(parent) == g_state.main_window;
}

int ClientWidth(const RECT& r) { return r.right - r.left; }
int ClientHeight(const RECT& r) { return r.bottom - r.top; }

BOOL CALLBACK ApplyThemeToChild(HWND hwnd, LPARAM refresh) {
  if (const ThemeRole tagged = GetThemeRole(hwnd); tagged != ThemeRole::None) {
    if (refresh != 0) SetControlColors(hwnd, tagged);
    return TRUE;
  }
  WCHAR class_name[kClassNameChars] = {};
  GetClassNameW(hwnd, class_name, kClassNameChars);
  ChildFacts facts;
  facts.window_class = ClassifyClassName(class_name);
  facts.style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  facts.id = GetDlgCtrlID(hwnd);
  const HWND parent = GetParent(hwnd);
  facts.parent_is_main = parent == g_state.main_window;
  if (facts.window_class == WindowClass::Static && facts.id == kSideImageId) {
    facts.parent_is_page = ParentIsPageOfMain(parent);
    RECT own{};
    RECT page{};
    if (facts.parent_is_page && GetClientRect(hwnd, &own) && GetClientRect(parent, &page)) {
      facts.width = ClientWidth(own);
      facts.height = ClientHeight(own);
      facts.parent_width = ClientWidth(page);
      facts.parent_height = ClientHeight(page);
    }
  }
  const ThemeRole role = RoleForChild(facts);
  if (role == ThemeRole::None || !Subclass(hwnd, role)) return TRUE;
  if (role == ThemeRole::Separator) {
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    const FrameStyles stripped = StripSeparatorFrame(facts.style, ex_style);
    if (stripped.changed) {
      SetWindowLongPtrW(hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(stripped.ex_style));
      SetWindowLongPtrW(hwnd, GWL_STYLE, static_cast<LONG_PTR>(stripped.style));
      SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
    }
  }
  SetControlColors(hwnd, role);
  return TRUE;
}

void RescanChildren(HWND main, LPARAM refresh) {
  EnumChildWindows(main, ApplyThemeToChild, refresh);
  LayoutFooterButtons(main);
}

void DetectTheme(HWND main) {
  if (g_state.detecting) return;
  g_state.detecting = TRUE;
  HIGHCONTRASTW contrast{};
  contrast.cbSize = sizeof(contrast);
  const BOOL queried = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0);
  g_state.high_contrast = HighContrastOn(queried, contrast.dwFlags);
  DWORD value = 1;
  DWORD size = sizeof(value);
  const LONG status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, RRF_RT_REG_DWORD, nullptr, &value,
                                   &size);
  g_state.scheme = ChooseScheme(g_state.high_contrast != FALSE, AppsUseLightThemeValue(status, value));
  BOOL dark = g_state.scheme == kSchemeDark ? TRUE : FALSE;
  DwmSetWindowAttribute(main, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
  RescanChildren(main, 1);
  RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
  g_state.detecting = FALSE;
}

bool PaintsItself(HWND hwnd, ThemeRole role) {
  switch (role) {
    case ThemeRole::SideImage:
    case ThemeRole::AccentBar:
    case ThemeRole::Separator:
    case ThemeRole::BlankPanel: return true;
    case ThemeRole::Button:
      return !g_state.high_contrast && IsOwnerPaintableButton(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)));
    default: return false;
  }
}

// Messages after which a themed button must be painted again: the default procedure changes
// its state or its text without a full repaint of our drawing.
bool ChangesButtonLook(UINT msg) {
  switch (msg) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_SETTEXT:
    case WM_CANCELMODE:
    case WM_SETFONT:
    case BM_SETCHECK:
    case BM_SETSTATE:
    case BM_SETSTYLE:
    case BM_CLICK:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_UPDATEUISTATE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
    case WM_MOUSELEAVE: return true;
    default: return false;
  }
}

// The answer of a host window, or false when the message goes on.
bool HandleHostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (msg) {
    case WM_ERASEBKGND: {
      RECT client{};
      if (GetClientRect(hwnd, &client)) FillRect(reinterpret_cast<HDC>(wParam), &client, BackgroundBrush());
      result = 1;
      return true;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (g_state.high_contrast || header == nullptr || header->code != static_cast<UINT>(NM_CUSTOMDRAW)) return false;
      const auto* draw = reinterpret_cast<const NMCUSTOMDRAW*>(lParam);
      if (GetThemeRole(header->hwndFrom) != ThemeRole::Button ||
          !IsOwnerPaintableButton(static_cast<DWORD>(GetWindowLongPtrW(header->hwndFrom, GWL_STYLE))) ||
          draw->dwDrawStage != CDDS_PREPAINT) {
        return false;
      }
      PaintThemedControl(header->hwndFrom, draw->hdc, ThemeRole::Button);
      result = CDRF_SKIPDEFAULT;
      return true;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      result = reinterpret_cast<LRESULT>(
          CtlColorHandler(msg, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
      return true;
    case WM_CTLCOLORDLG: result = reinterpret_cast<LRESULT>(BackgroundBrush()); return true;
    default: return false;
  }
}

LRESULT CALLBACK ThemeSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR tag) {
  const auto role = static_cast<ThemeRole>(tag);
  if (msg == WM_NCDESTROY) {
    RemoveWindowSubclass(hwnd, ThemeSubclassProc, id);
    const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
    if (hwnd == g_state.main_window) {
      g_state.main_window = nullptr;
      g_state.scan_pending = FALSE;
      FreeThemeResources();
    }
    return result;
  }
  if (role == ThemeRole::Host) {
    LRESULT result = 0;
    if (HandleHostMessage(hwnd, msg, wParam, lParam, result)) return result;
  }
  if (hwnd == g_state.main_window) {
    if (g_state.scan_message != 0 && msg == g_state.scan_message) {
      g_state.scan_pending = FALSE;
      RescanChildren(hwnd, 0);
      return 0;
    }
    switch (msg) {
      case WM_SIZE:
      case kMsgDpiChanged: PostScan(hwnd); break;
      case WM_SYSCOLORCHANGE:
      case WM_SETTINGCHANGE:
      case WM_THEMECHANGED: DetectTheme(hwnd); break;
      case WM_WINDOWPOSCHANGING: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (pos != nullptr && (pos->flags & SWP_SHOWWINDOW) != 0) RescanChildren(hwnd, 0);
        break;
      }
      case kMsgCustomPageReady: RescanChildren(hwnd, 0); break;
      case kMsgGoToPage: {
        PostScan(hwnd);
        const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
        if (hwnd == g_state.main_window) RescanChildren(hwnd, 0);
        return result;
      }
      default: break;
    }
  }
  if (PaintsItself(hwnd, role)) {
    switch (msg) {
      case WM_PAINT: {
        PAINTSTRUCT paint{};
        if (HDC hdc = BeginPaint(hwnd, &paint)) PaintThemedControl(hwnd, hdc, role);
        EndPaint(hwnd, &paint);
        return 0;
      }
      case WM_ERASEBKGND: return 1;
      case WM_PRINTCLIENT:
        if (wParam != 0) PaintThemedControl(hwnd, reinterpret_cast<HDC>(wParam), role);
        return 0;
      default: break;
    }
    if (role == ThemeRole::Button) {
      if (ChangesButtonLook(msg)) {
        const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
        InvalidateRect(hwnd, nullptr, FALSE);
        return result;
      }
      if (msg == WM_MOUSEMOVE) {
        const LRESULT before = SendMessageW(hwnd, BM_GETSTATE, 0, 0);
        const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
        if (SendMessageW(hwnd, BM_GETSTATE, 0, 0) != before) InvalidateRect(hwnd, nullptr, FALSE);
        return result;
      }
    }
  }
  return DefSubclassProc(hwnd, msg, wParam, lParam);
}

}  // namespace

ThemeState& State() { return g_state; }

ThemeRole GetThemeRole(HWND hwnd) {
  DWORD_PTR role = 0;
  if (!GetWindowSubclass(hwnd, ThemeSubclassProc, kSubclassId, &role)) return ThemeRole::None;
  return static_cast<ThemeRole>(role);
}

bool IsWindowClass(HWND hwnd, const wchar_t* name) {
  WCHAR class_name[kClassNameChars] = {};
  if (GetClassNameW(hwnd, class_name, kClassNameChars) == 0) return false;
  return lstrcmpiW(class_name, name) == 0;
}

COLORREF ResolveColor(PaintColor color) {
  if (color.system) return GetSysColor(color.index);
  return SchemeColor(g_state.scheme, static_cast<ColorSlot>(color.index));
}

}  // namespace vlm::installer_theme

using vlm::installer_theme::PluginStackEntry;

// The installer's plug-in calling convention: cdecl, no result, (parent window, string size,
// variables, stack top, extra parameters).
extern "C" __declspec(dllexport) void __cdecl Initialize(HWND parent, int, WCHAR*, PluginStackEntry**, void* extra) {
  using namespace vlm::installer_theme;
  if (g_state.main_window != nullptr || parent == nullptr ||
      GetWindowThreadProcessId(parent, nullptr) != GetCurrentThreadId()) {
    return;
  }
  // The subclass procedure lives in this library, and the installer frees a plug-in after every
  // call that did not ask to stay: even a reference that the script takes itself is dropped by
  // the next call, because the installer finds a loaded plug-in without a reference and frees it
  // all the same. So the library asks to stay until the installer ends before it subclasses
  // anything, and themes nothing where it cannot.
  const HMODULE module = OwnModule();
  if (!StayLoaded(module, static_cast<const PluginExtraParameters*>(extra), OnPluginMessage)) return;
  for (int scheme = 0; scheme < kSchemeCount; ++scheme) {
    g_state.background_brush[scheme] = CreateSolidBrush(SchemeColor(scheme, ColorSlot::Background));
    g_state.field_brush[scheme] = CreateSolidBrush(SchemeColor(scheme, ColorSlot::FieldBackground));
    if (module != nullptr) {
      g_state.side_bitmap[scheme] = static_cast<HBITMAP>(
          LoadImageW(module, MAKEINTRESOURCEW(101 + scheme), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    }
    if (g_state.background_brush[scheme] == nullptr || g_state.field_brush[scheme] == nullptr) {
      FreeThemeResources();
      return;
    }
  }
  if (!Subclass(parent, ThemeRole::Host)) {
    FreeThemeResources();
    return;
  }
  g_state.main_window = parent;
  g_state.scan_message = RegisterWindowMessageW(kScanMessageName);
  DetectTheme(parent);
  // The page being built while Initialize runs is themed once it exists.
  PostScan(parent);
}

extern "C" __declspec(dllexport) void __cdecl Welcome(HWND, int, WCHAR*, PluginStackEntry** stacktop, void*) {
  using namespace vlm::installer_theme;
  // The six entries are consumed whatever follows.
  const WelcomeHandles handles = PopWelcomeHandles(stacktop);
  const HWND main = g_state.main_window;
  if (main == nullptr || GetWindowThreadProcessId(main, nullptr) != GetCurrentThreadId()) return;
  RescanChildren(main, 0);
  for (int i = 0; i < kWelcomeHandleCount; ++i) {
    const auto hwnd = reinterpret_cast<HWND>(handles.handle[i]);
    if (hwnd == nullptr || !IsChild(main, hwnd) || !IsWindowClass(hwnd, L"Static")) continue;
    const ThemeRole role = kWelcomeRoles[i];
    if (role != ThemeRole::None) {
      Subclass(hwnd, role);
    } else if (GetThemeRole(hwnd) == ThemeRole::SecondaryText) {
      RemoveWindowSubclass(hwnd, ThemeSubclassProc, kSubclassId);
    }
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

// No C run time is linked: the loader calls this directly and the module needs no set-up.
extern "C" BOOL WINAPI DllEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }
