/*
 * Turns plain numbers read from windows, the registry and the installer's string stack into theme
 * decisions, while leaving the painting and most system calls to its callers. Facts go in as small
 * structs and come back as roles, rectangles or colour slots. A slot stays symbolic until
 * SchemeColor looks it up in the table, so the same decision serves both schemes, and high
 * contrast swaps slots for system colours. The functions keep no state between calls. Only the
 * stack functions change something outside themselves: they unlink and free entries, so the order
 * of pops decides which handle gets which role.
 */
#include "theme_logic.hpp"

namespace vlm::installer_theme {

// The columns follow the order of ColorSlot, whose values are used directly as indexes, so a new
// or moved slot must change in both places. The bytes run blue, green, red: 0xCE5837 is red 0x37,
// green 0x58, blue 0xCE.
const COLORREF ThemeSchemeColors[kSchemeCount][kSlotCount] = {
    // Background, Text, SecondaryText, Accent, OnAccent, AccentHover, AccentPressed, Border,
    // ControlBorder, FieldBackground, ButtonHover, ButtonPressed
    {0xFFFFFF, 0x281C16, 0x695346, 0xCE5837, 0xFFFFFF, 0xBF492B, 0x9E3B23, 0xE6DAD3, 0x968073, 0xFBF6F3, 0xFDF4F0, 0xF9E9E2},
    {0x221A16, 0xFAF4F2, 0xD5C4BA, 0xFFAE99, 0x221A16, 0xFFC2B2, 0xF99D86, 0x4D3E35, 0x957C6E, 0x352821, 0x3F3027, 0x4F3C31},
};

COLORREF SchemeColor(int scheme, ColorSlot slot) {
  // Any scheme number other than dark selects the light row, so an unexpected value cannot index
  // past the table. The slot has no such check.
  const int row = scheme == kSchemeDark ? kSchemeDark : kSchemeLight;
  return ThemeSchemeColors[row][static_cast<int>(slot)];
}

bool HighContrastOn(BOOL query_succeeded, DWORD flags) { return query_succeeded != 0 && (flags & kHighContrastOnFlag) != 0; }

DWORD AppsUseLightThemeValue(LONG read_status, DWORD value) {
  constexpr LONG kReadSucceeded = 0;  // ERROR_SUCCESS
  // A failed read counts as 1, which ChooseScheme takes as light, so a missing registry value
  // never turns the dark scheme on.
  return read_status == kReadSucceeded ? value : 1;
}

int ChooseScheme(bool high_contrast, DWORD apps_use_light_theme) {
  return apps_use_light_theme == 0 && !high_contrast ? kSchemeDark : kSchemeLight;
}

namespace {

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool same_class(const WCHAR* a, const wchar_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (ascii_lower(static_cast<wchar_t>(*a)) != ascii_lower(*b)) return false;
  }
  // Both names must end together; otherwise a mere prefix would match, as "Button" does of
  // "ButtonBar".
  return *a == 0 && *b == 0;
}

}  // namespace

WindowClass ClassifyClassName(const WCHAR* name) {
  if (name == nullptr) return WindowClass::Other;
  struct Known {
    const wchar_t* name;
    WindowClass window_class;
  };
  static constexpr Known kKnown[] = {
      {L"#32770", WindowClass::Dialog},
      {L"Button", WindowClass::Button},
      {L"SysListView32", WindowClass::ListView},
      {L"SysTreeView32", WindowClass::TreeView},
      {L"msctls_progress32", WindowClass::Progress},
      {L"Static", WindowClass::Static},
      {L"Edit", WindowClass::Edit},
  };
  for (const auto& known : kKnown) {
    if (same_class(name, known.name)) return known.window_class;
  }
  return WindowClass::Other;
}

bool IsOwnerPaintableButton(DWORD style) {
  if ((style & kButtonImageOrPushLikeMask) != 0) return false;
  const DWORD kind = style & kButtonTypeMask;
  // 8 is the user button, 10 and 11 owner-drawn: those paint themselves.
  return kind <= 7 || kind == 9;
}

bool SideImageFits(int width, int height, int page_width, int page_height) {
  // The fractions are multiplied out so that integer division loses nothing. On a 500 x 300 page
  // the width must be 100 to 250 and the height at least 225.
  return width > 0 && 5 * width >= page_width && 2 * width <= page_width && 4 * height >= 3 * page_height && height > width;
}

ThemeRole RoleForChild(const ChildFacts& facts) {
  switch (facts.window_class) {
    case WindowClass::Dialog: return ThemeRole::Host;
    case WindowClass::Button: return IsOwnerPaintableButton(facts.style) ? ThemeRole::Button : ThemeRole::None;
    case WindowClass::ListView: return ThemeRole::ListView;
    case WindowClass::TreeView: return ThemeRole::TreeView;
    case WindowClass::Progress: return ThemeRole::Progress;
    case WindowClass::Static: break;
    default: return ThemeRole::None;
  }
  // This test comes before the main-window test because the side image sits on a page, whose
  // controls would otherwise all end as None there.
  if (facts.id == kSideImageId && (facts.style & kStaticTypeMask) == kStaticBitmapType && facts.parent_is_page &&
      SideImageFits(facts.width, facts.height, facts.parent_width, facts.parent_height)) {
    return ThemeRole::SideImage;
  }
  if (!facts.parent_is_main) return ThemeRole::None;
  switch (facts.id) {
    case 1035:
    case 1036:
    case 1045: return ThemeRole::Separator;
    case 1028:
    case 1034: return ThemeRole::BlankPanel;
    default: return ThemeRole::None;
  }
}

FrameStyles StripSeparatorFrame(DWORD style, DWORD ex_style) {
  FrameStyles out{style, ex_style, false};
  if ((ex_style & kEdgeExStyles) != 0) out.ex_style &= ~kEdgeExStyles;
  if ((style & kBorderStyle) != 0) out.style &= ~kBorderStyle;
  // Compares the results rather than noting each removal, so running it again on its own output
  // reports no change and the caller can skip the window update.
  out.changed = out.style != style || out.ex_style != ex_style;
  return out;
}

namespace {

bool is_blank(WCHAR c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

int digit_value(WCHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'z') return c - L'a' + 10;
  if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
  // 99 is above every base used, so the digit loop stops at the terminating null as well as at
  // other characters.
  return 99;
}

}  // namespace

DWORD ParseStackNumber(const WCHAR* text) {
  constexpr DWORD kMax = 0xFFFFFFFF;
  const WCHAR* p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  DWORD base = 10;
  // The prefix counts only when a hexadecimal digit follows. "0x" alone is therefore read as
  // octal: the 0 is taken, the x ends the number and the result is 0.
  if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && digit_value(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == L'0') {
    base = 8;
  }
  DWORD value = 0;
  bool overflow = false;
  for (; digit_value(*p) < static_cast<int>(base); ++p) {
    const auto digit = static_cast<DWORD>(digit_value(*p));
    // Tested before the multiplication, which would wrap. With base 10 and value 429496729, digit
    // 5 still fits and gives 4294967295, while digit 6 sets the flag. The loop runs on, but the
    // flag stays set.
    if (value > (kMax - digit) / base) overflow = true;
    value = value * base + digit;
  }
  // Overflow wins over the sign: a too large negative number also gives 0xFFFFFFFF.
  if (overflow) return kMax;
  return negative ? 0 - value : value;
}

DWORD PopNumber(PluginStackEntry** top) {
  if (top == nullptr || *top == nullptr) return 0;
  PluginStackEntry* entry = *top;
  *top = entry->next;
  // The text lies inside the entry, so it has to be read before the entry is freed.
  const DWORD value = ParseStackNumber(entry->text);
  GlobalFree(static_cast<HGLOBAL>(entry));
  return value;
}

WelcomeHandles PopWelcomeHandles(PluginStackEntry** top) {
  WelcomeHandles out{};
  // The entry on top, pushed last, fills handle 0. If the stack runs out, the remaining handles
  // become 0.
  for (auto& handle : out.handle) handle = static_cast<UINT_PTR>(PopNumber(top));
  return out;
}

// Matched by index with WelcomeHandles::handle, so the order here must follow the pop order.
const ThemeRole kWelcomeRoles[kWelcomeHandleCount] = {
    ThemeRole::SideImage,     ThemeRole::None,          ThemeRole::SecondaryText,
    ThemeRole::SecondaryText, ThemeRole::SecondaryText, ThemeRole::AccentBar,
};

int ScaleValue(int value, int dpi) { return dpi == 0 ? value : MulDiv(value, dpi, kBaseDpi); }

FooterPlacement PlaceFooterButton(const RECT& client, const RECT& button, const FooterLine (&lines)[2], int cy, int band_min,
                                  int band_max) {
  FooterPlacement out;
  if (cy <= 0) return out;
  // The fallback keeps the button's own centre, and stands when neither line qualifies.
  int top = (button.top + button.bottom - cy) / 2;
  for (const auto& line : lines) {
    if (!line.visible || line.rect.bottom > button.top) continue;
    const int gap = client.bottom - line.rect.bottom;
    // The space below the line must hold the button plus a plausible margin. With cy 28 and
    // margins 4 and 34, a gap of 32 to 62 passes; a gap of 40 puts the button 6 below the line.
    if (gap < cy + band_min || gap > cy + band_max) continue;
    top = line.rect.bottom + (gap - cy) / 2;
    break;
  }
  const int height = button.bottom - button.top;
  out.top = top;
  out.height = cy;
  // Top and height are filled in even when the move is refused, so callers must look at `move`
  // first.
  out.move = cy >= height && top >= client.top && top + cy <= client.bottom && (top != button.top || cy != height);
  return out;
}

bool IsPushButtonKind(DWORD kind) { return kind == kPushButton || kind == kDefPushButton; }

// Kind 7, the group box, lies between the box kinds and is left out.
bool IsBoxKind(DWORD kind) { return (kind >= 2 && kind <= 6) || kind == 9; }

bool IsRadioKind(DWORD kind) { return kind == 4 || kind == 9; }

ButtonState ReadButtonState(bool enabled, DWORD bm_state, bool has_focus, DWORD ui_state) {
  ButtonState out;
  out.enabled = enabled;
  // A disabled button never reports pressed, hot or focus, whatever bits the window still holds.
  out.pressed = enabled && (bm_state & kStatePushed) != 0;
  out.hot = enabled && (bm_state & kStateHot) != 0;
  out.focus_shown = enabled && has_focus && (ui_state & kUiHideFocus) == 0;
  return out;
}

ShapeColors PushButtonColors(const ButtonState& state, DWORD kind, bool primary) {
  ShapeColors out{ColorSlot::FieldBackground, ColorSlot::Border, ColorSlot::SecondaryText};
  if (!state.enabled) return out;
  if (primary) {
    const ColorSlot accent = state.pressed ? ColorSlot::AccentPressed
                             : state.hot   ? ColorSlot::AccentHover
                                           : ColorSlot::Accent;
    // The primary button shows neither its kind nor its focus in these colours; pressed takes
    // precedence over hot.
    return {accent, accent, ColorSlot::OnAccent};
  }
  out.fill = state.pressed ? ColorSlot::ButtonPressed : state.hot ? ColorSlot::ButtonHover : ColorSlot::Background;
  out.outline = kind == kDefPushButton || state.focus_shown ? ColorSlot::Accent : ColorSlot::Border;
  out.text = ColorSlot::Text;
  return out;
}

BoxColors CheckBoxColors(const ButtonState& state, bool radio, int check) {
  if (!state.enabled) return {ColorSlot::Background, ColorSlot::Border, ColorSlot::SecondaryText};
  BoxColors out{state.pressed ? ColorSlot::ButtonPressed : ColorSlot::FieldBackground,
                state.hot || state.focus_shown ? ColorSlot::Accent : ColorSlot::ControlBorder, ColorSlot::OnAccent};
  // A checked or indeterminate box turns solid accent, even while pressed, so that its OnAccent
  // mark stands out. A radio button keeps its field fill, and its dot takes the colour from
  // RadioDotColor instead.
  if (!radio && check != 0) out.fill = out.outline = ColorSlot::Accent;
  return out;
}

ColorSlot RadioDotColor(bool enabled) { return enabled ? ColorSlot::Accent : ColorSlot::SecondaryText; }

// For a client area of 200 x 20, limit 13 and pad 4, the box spans 3 to 16 vertically and 0 to 13
// horizontally, with text from 17. On the right it spans 187 to 200 and the text ends at 183.
BoxLayout LayoutBox(const RECT& client, int size_limit, int pad, bool box_on_right) {
  BoxLayout out;
  const int height = client.bottom - client.top;
  out.size = height < size_limit ? height : size_limit;
  out.box.top = client.top + (height - out.size) / 2;
  out.box.bottom = out.box.top + out.size;
  out.text = client;
  if (box_on_right) {
    out.box.left = client.right - out.size;
    out.box.right = client.right;
    out.text.right = out.box.left - pad;
  } else {
    out.box.left = client.left;
    out.box.right = client.left + out.size;
    out.text.left = out.box.right + pad;
  }
  return out;
}

bool DrawsMark(int check, int size) { return check != 0 && size >= 6; }

// The points run from the left arm through the low corner to the upper right tip. A box of 13 at
// the origin gives (3,6), (5,9) and (11,3).
CheckMarkPoints CheckMark(const RECT& box, int size) {
  const int q = size / 4;
  return {{{box.left + q, box.top + size / 2},
           {box.left + 2 * size / 5, box.top + 3 * size / 4},
           {box.right - size / 5, box.top + q}}};
}

RECT IndeterminateBar(const RECT& box, int size) {
  const int q = size / 4;
  const int middle = box.top + size / 2;
  return {box.left + q, middle - 1, box.right - q, middle + 1};
}

RECT RadioDot(const RECT& box, int size) {
  const int q = size / 4;
  return {box.left + q, box.top + q, box.right - q, box.bottom - q};
}

int TextTop(DWORD style, const RECT& rect, int text_height) {
  switch (style & kStyleVerticalMask) {
    case kStyleBottom: return rect.bottom - text_height;
    case kStyleTop: return rect.top;
    default: {
      // Text taller than the rectangle starts at its top edge, so the overflow falls at the bottom
      // and the beginning stays visible.
      const int spare = (rect.bottom - rect.top - text_height) / 2;
      return rect.top + (spare > 0 ? spare : 0);
    }
  }
}

SourceRect CropToCover(int bw, int bh, int w, int h) {
  SourceRect out{0, 0, bw, bh};
  // Compares the two aspect ratios without dividing, in 64 bits because the products can exceed an
  // int. A 200 x 100 picture for a 50 x 50 area is too wide: it keeps its height, and the middle
  // 100 columns from x = 50 are used.
  if (static_cast<long long>(bw) * h > static_cast<long long>(bh) * w) {
    out.width = MulDiv(bh, w, h);
    if (out.width < 1) out.width = 1;
  } else {
    out.height = MulDiv(bw, h, w);
    if (out.height < 1) out.height = 1;
  }
  out.x = (bw - out.width) / 2;
  out.y = (bh - out.height) / 2;
  return out;
}

CtlColorAnswer ChooseCtlColors(const CtlColorFacts& facts) {
  CtlColorAnswer out;
  // A read-only or disabled edit control asks with WM_CTLCOLORSTATIC, so the message alone would
  // miss it and the class must count too.
  out.field = facts.field_message || facts.edit_class;
  if (facts.high_contrast) {
    out.background = PaintColor::System(out.field ? SystemColor::Window : SystemColor::ButtonFace);
    // High contrast ignores the secondary-text marks; only disabled text is set apart.
    out.text = PaintColor::System(facts.disabled ? SystemColor::GrayText
                                  : out.field    ? SystemColor::WindowText
                                                 : SystemColor::ButtonText);
    return out;
  }
  out.background = PaintColor::Slot(out.field ? ColorSlot::FieldBackground : ColorSlot::Background);
  const bool secondary = facts.secondary_tag || facts.main_child_1038;
  out.text = PaintColor::Slot(secondary || facts.disabled ? ColorSlot::SecondaryText : ColorSlot::Text);
  return out;
}

ControlColors ChooseControlColors(bool high_contrast) {
  if (high_contrast) return {PaintColor::System(SystemColor::Window), PaintColor::System(SystemColor::WindowText)};
  return {PaintColor::Slot(ColorSlot::FieldBackground), PaintColor::Slot(ColorSlot::Text)};
}

}  // namespace vlm::installer_theme
