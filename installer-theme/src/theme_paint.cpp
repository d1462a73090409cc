// The look of the installer: painting of the roles the plug-in draws itself, the colours handed
// to standard controls, DPI scaling and the footer layout. Plain GDI on the DC it is given; no
// brush is created while painting (the DC brush and pen carry the colours).
#include "theme_state.hpp"

#include <commctrl.h>
#include <uxtheme.h>

namespace vlm::installer_theme {

namespace {

constexpr int kMaxButtonText = 1024;
constexpr DWORD kStyleMultiline = BS_MULTILINE;
constexpr DWORD kStyleRightButton = 0x20;
constexpr DWORD kExStyleRight = 0x1000;
constexpr DWORD kHorizontalMask = 0x300;
constexpr DWORD kStyleLeft = 0x100;
constexpr DWORD kStyleRight = 0x200;

static_assert(kStyleTop == BS_TOP && kStyleBottom == BS_BOTTOM);
static_assert(kStyleRightButton == BS_RIGHTBUTTON && kExStyleRight == WS_EX_RIGHT);
static_assert(kStyleLeft == BS_LEFT && kStyleRight == BS_RIGHT);

ThemeState& state() { return State(); }

COLORREF Slot(ColorSlot slot) { return SchemeColor(state().scheme, slot); }

void FillSolid(HDC hdc, const RECT& rect, COLORREF color) {
  const COLORREF previous = SetDCBrushColor(hdc, color);
  FillRect(hdc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  SetDCBrushColor(hdc, previous);
}

void DrawShape(HDC hdc, const RECT& rect, int corner, bool ellipse, COLORREF fill, COLORREF outline) {
  const HGDIOBJ old_brush = SelectObject(hdc, GetStockObject(DC_BRUSH));
  const HGDIOBJ old_pen = SelectObject(hdc, GetStockObject(DC_PEN));
  const COLORREF old_fill = SetDCBrushColor(hdc, fill);
  const COLORREF old_outline = SetDCPenColor(hdc, outline);
  if (ellipse) {
    Ellipse(hdc, rect.left, rect.top, rect.right, rect.bottom);
  } else {
    RoundRect(hdc, rect.left, rect.top, rect.right, rect.bottom, corner, corner);
  }
  SetDCBrushColor(hdc, old_fill);
  SetDCPenColor(hdc, old_outline);
  SelectObject(hdc, old_pen);
  SelectObject(hdc, old_brush);
}

RECT PlaceTextVertically(HDC hdc, const wchar_t* text, const RECT& rect, UINT format, DWORD style) {
  RECT measured = rect;
  DrawTextW(hdc, text, -1, &measured, format | DT_CALCRECT);
  const int text_height = measured.bottom - rect.top;
  return {measured.left, TextTop(style, rect, text_height), rect.right, rect.bottom};
}

void DrawSideImage(HDC hdc, const RECT& r) {
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  const HBITMAP bitmap = state().high_contrast ? nullptr : state().side_bitmap[state().scheme];
  bool drawn = false;
  BITMAP info{};
  if (bitmap != nullptr && w > 0 && h > 0 && GetObjectW(bitmap, sizeof(info), &info) == sizeof(info) && info.bmWidth > 0 &&
      info.bmHeight > 0) {
    if (HDC memory = CreateCompatibleDC(hdc)) {
      if (const HGDIOBJ old = SelectObject(memory, bitmap)) {
        const SourceRect source = CropToCover(info.bmWidth, info.bmHeight, w, h);
        const int saved = SaveDC(hdc);
        if (saved != 0) {
          SetStretchBltMode(hdc, HALFTONE);
          SetBrushOrgEx(hdc, 0, 0, nullptr);
          // A right-to-left page must not show the picture mirrored.
          if ((GetLayout(hdc) & LAYOUT_RTL) != 0) SetLayout(hdc, LAYOUT_RTL | LAYOUT_BITMAPORIENTATIONPRESERVED);
          drawn = StretchBlt(hdc, r.left, r.top, w, h, memory, source.x, source.y, source.width, source.height, SRCCOPY) !=
                  0;
          RestoreDC(hdc, saved);
        }
        SelectObject(memory, old);
      }
      DeleteDC(memory);
    }
  }
  if (!drawn) FillRect(hdc, &r, state().high_contrast ? GetSysColorBrush(COLOR_BTNFACE) : BackgroundBrush());
}

void DrawThemedButton(HWND hwnd, HDC hdc, const RECT& r) {
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  const auto bm_state = static_cast<DWORD>(SendMessageW(hwnd, BM_GETSTATE, 0, 0));
  const auto ui_state = static_cast<DWORD>(SendMessageW(hwnd, WM_QUERYUISTATE, 0, 0));
  const ButtonState button = ReadButtonState(IsWindowEnabled(hwnd) != FALSE, bm_state, GetFocus() == hwnd, ui_state);
  const DWORD kind = style & kButtonTypeMask;
  COLORREF text_color = Slot(button.enabled ? ColorSlot::Text : ColorSlot::SecondaryText);
  const int pad = ScaleForDpi(hwnd, kTextPadding);
  UINT format = 0;
  if ((ui_state & kUiHideAccel) != 0) format |= DT_HIDEPREFIX;
  if ((ex_style & WS_EX_RTLREADING) != 0) format |= DT_RTLREADING;
  format |= (style & kStyleMultiline) != 0 ? DT_WORDBREAK : DT_SINGLELINE;

  const int saved = SaveDC(hdc);
  if (saved == 0) return;
  wchar_t text[kMaxButtonText] = {};
  GetWindowTextW(hwnd, text, kMaxButtonText);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  SelectObject(hdc, font != nullptr ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(hdc, TRANSPARENT);

  RECT text_rect = r;
  RECT focus = r;
  if (kind == kGroupBox) {
    TEXTMETRICW metrics{};
    GetTextMetricsW(hdc, &metrics);
    RECT frame = r;
    frame.top += metrics.tmHeight / 2;
    SetDCBrushColor(hdc, Slot(ColorSlot::Border));
    FrameRect(hdc, &frame, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    text_rect.left += 2 * pad;
    text_rect.right -= 2 * pad;
    if (text[0] != 0) {
      RECT caption = text_rect;
      DrawTextW(hdc, text, -1, &caption, format | DT_CALCRECT);
      caption.left -= pad;
      caption.right = caption.right + pad < text_rect.right ? caption.right + pad : text_rect.right;
      FillSolid(hdc, caption, Slot(ColorSlot::Background));
      if (caption.bottom < text_rect.bottom) text_rect.bottom = caption.bottom;
    }
    SetTextColor(hdc, text_color);
    DrawTextW(hdc, text, -1, &text_rect, format);
    RestoreDC(hdc, saved);
    return;
  }

  FillSolid(hdc, r, Slot(ColorSlot::Background));
  if (IsPushButtonKind(kind)) {
    const bool primary = GetParent(hwnd) == state().main_window && GetDlgCtrlID(hwnd) == kPrimaryButtonId;
    const ShapeColors colors = PushButtonColors(button, kind, primary);
    text_color = Slot(colors.text);
    DrawShape(hdc, r, ScaleForDpi(hwnd, kPushButtonCorner), false, Slot(colors.fill), Slot(colors.outline));
    InflateRect(&focus, -(pad - 1), -(pad - 1));
    text_rect.left += pad;
    text_rect.right -= pad;
    const DWORD horizontal = style & kHorizontalMask;
    if (horizontal == kStyleRight) {
      format |= DT_RIGHT;
    } else if (horizontal != kStyleLeft) {
      format |= DT_CENTER;
    }
    const DWORD vertical = style & kStyleVerticalMask;
    if ((style & kStyleMultiline) != 0 || vertical == kStyleTop || vertical == kStyleBottom) {
      text_rect = PlaceTextVertically(hdc, text, text_rect, format, style);
    } else {
      format |= DT_VCENTER;
    }
  } else if (IsBoxKind(kind)) {
    const int check = static_cast<int>(SendMessageW(hwnd, BM_GETCHECK, 0, 0));
    const bool on_right = (style & kStyleRightButton) != 0 || (ex_style & kExStyleRight) != 0;
    const bool radio = IsRadioKind(kind);
    const BoxLayout box = LayoutBox(r, ScaleForDpi(hwnd, kBoxSizeLimit), pad, on_right);
    if (on_right) format |= DT_RIGHT;
    text_rect = box.text;
    const BoxColors colors = CheckBoxColors(button, radio, check);
    DrawShape(hdc, box.box, ScaleForDpi(hwnd, kBoxCorner), radio, Slot(colors.fill), Slot(colors.outline));
    if (DrawsMark(check, box.size)) {
      const COLORREF mark = Slot(colors.mark);
      if (radio) {
        const COLORREF dot = Slot(RadioDotColor(button.enabled));
        DrawShape(hdc, RadioDot(box.box, box.size), 0, true, dot, dot);
      } else if (check == kCheckIndeterminate) {
        FillSolid(hdc, IndeterminateBar(box.box, box.size), mark);
      } else {
        const int width = ScaleForDpi(hwnd, kCheckMarkPen);
        if (HPEN pen = CreatePen(PS_SOLID, width > 1 ? width : 1, mark)) {
          const HGDIOBJ old = SelectObject(hdc, pen);
          const CheckMarkPoints points = CheckMark(box.box, box.size);
          Polyline(hdc, points.point, 3);
          SelectObject(hdc, old);
          DeleteObject(pen);
        }
      }
    }
    text_rect = PlaceTextVertically(hdc, text, text_rect, format, style);
    focus = text_rect;
    DrawTextW(hdc, text, -1, &focus, format | DT_CALCRECT);
    if (on_right) OffsetRect(&focus, text_rect.right - focus.right, 0);
    InflateRect(&focus, 1, 1);
    IntersectRect(&focus, &focus, &r);
  }
  SetTextColor(hdc, text_color);
  DrawTextW(hdc, text, -1, &text_rect, format);
  if (button.focus_shown) {
    SetBkColor(hdc, Slot(ColorSlot::Background));
    DrawFocusRect(hdc, &focus);
  }
  RestoreDC(hdc, saved);
}

}  // namespace

int ScaleForDpi(HWND hwnd, int value) {
  ThemeState& s = state();
  if (!s.dpi_looked_up) {
    s.dpi_looked_up = true;
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
      // Through a generic function pointer: the looked-up address has the type of the name.
      s.dpi_for_window = reinterpret_cast<DpiForWindowFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
    }
  }
  int dpi = s.dpi_for_window != nullptr ? static_cast<int>(s.dpi_for_window(hwnd)) : 0;
  if (dpi == 0) {
    HDC hdc = GetDC(hwnd);
    if (hdc == nullptr) return value;
    dpi = GetDeviceCaps(hdc, LOGPIXELSY);
    ReleaseDC(hwnd, hdc);
  }
  return ScaleValue(value, dpi);
}

HBRUSH BackgroundBrush() {
  if (state().high_contrast) return GetSysColorBrush(COLOR_BTNFACE);
  return state().background_brush[state().scheme];
}

void PaintThemedControl(HWND hwnd, HDC hdc, ThemeRole role) {
  RECT r{};
  if (!GetClientRect(hwnd, &r)) return;
  const bool contrast = state().high_contrast != FALSE;
  switch (role) {
    case ThemeRole::Button: DrawThemedButton(hwnd, hdc, r); break;
    case ThemeRole::SideImage: DrawSideImage(hdc, r); break;
    case ThemeRole::AccentBar: FillSolid(hdc, r, contrast ? GetSysColor(COLOR_HIGHLIGHT) : Slot(ColorSlot::Accent)); break;
    case ThemeRole::Separator: {
      FillRect(hdc, &r, BackgroundBrush());
      const int y = r.top + (r.bottom - r.top) / 2;
      FillSolid(hdc, {r.left, y, r.right, y + 1}, contrast ? GetSysColor(COLOR_BTNTEXT) : Slot(ColorSlot::Border));
      break;
    }
    case ThemeRole::BlankPanel: FillRect(hdc, &r, BackgroundBrush()); break;
    default: break;
  }
}

HBRUSH CtlColorHandler(UINT msg, HDC hdc, HWND control) {
  CtlColorFacts facts;
  facts.field_message = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
  facts.edit_class = IsWindowClass(control, L"Edit");
  facts.secondary_tag = GetThemeRole(control) == ThemeRole::SecondaryText;
  facts.main_child_1038 = GetParent(control) == state().main_window && GetDlgCtrlID(control) == kSecondaryTextControlId;
  facts.disabled = IsWindowEnabled(control) == FALSE;
  facts.high_contrast = state().high_contrast != FALSE;
  const CtlColorAnswer answer = ChooseCtlColors(facts);
  SetTextColor(hdc, ResolveColor(answer.text));
  SetBkColor(hdc, ResolveColor(answer.background));
  SetBkMode(hdc, answer.field ? OPAQUE : TRANSPARENT);
  if (facts.high_contrast) return GetSysColorBrush(answer.field ? COLOR_WINDOW : COLOR_BTNFACE);
  return answer.field ? state().field_brush[state().scheme] : state().background_brush[state().scheme];
}

void SetControlColors(HWND hwnd, ThemeRole role) {
  const bool contrast = state().high_contrast != FALSE;
  const ControlColors colors = ChooseControlColors(contrast);
  const COLORREF background = ResolveColor(colors.background);
  const COLORREF text = ResolveColor(colors.text);
  switch (role) {
    case ThemeRole::ListView:
      SendMessageW(hwnd, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(background));
      SendMessageW(hwnd, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(background));
      SendMessageW(hwnd, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(text));
      break;
    case ThemeRole::TreeView:
      SendMessageW(hwnd, TVM_SETBKCOLOR, 0, static_cast<LPARAM>(background));
      SendMessageW(hwnd, TVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(text));
      break;
    case ThemeRole::Progress:
      // Without its visual style the bar takes our colours; null names give the style back.
      if (contrast) {
        SetWindowTheme(hwnd, nullptr, nullptr);
      } else {
        SetWindowTheme(hwnd, L"", L"");
      }
      SendMessageW(hwnd, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(contrast ? kDefaultColor : background));
      SendMessageW(hwnd, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(contrast ? kDefaultColor : Slot(ColorSlot::Accent)));
      break;
    default: break;
  }
}

void LayoutFooterButtons(HWND main) {
  const int cy = ScaleForDpi(main, kFooterButtonHeight);
  RECT client{};
  if (cy <= 0 || !GetClientRect(main, &client)) return;
  const int band_min = ScaleForDpi(main, kFooterBandMinMargin);
  const int band_max = ScaleForDpi(main, kFooterBandMaxMargin);
  FooterLine lines[2];
  for (int i = 0; i < 2; ++i) {
    const HWND line = GetDlgItem(main, kFooterLineIds[i]);
    if (line == nullptr || !IsWindowVisible(line) || !GetWindowRect(line, &lines[i].rect)) continue;
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&lines[i].rect), 2);
    lines[i].visible = true;
  }
  for (const int id : kFooterButtonIds) {
    const HWND button = GetDlgItem(main, id);
    RECT b{};
    if (button == nullptr || GetThemeRole(button) != ThemeRole::Button || !GetWindowRect(button, &b)) continue;
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&b), 2);
    const FooterPlacement placement = PlaceFooterButton(client, b, lines, cy, band_min, band_max);
    if (!placement.move) continue;
    SetWindowPos(button, nullptr, b.left, placement.top, b.right - b.left, placement.height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
  }
}

}  // namespace vlm::installer_theme
