// Every decision of the installer theme that needs no window: the colour schemes, the choice of
// scheme, the role a child window gets, the numbers Welcome pops from the plug-in stack, DPI
// scaling, the footer layout and the colours and shapes of each painted control. Plain functions
// over small structs; the window and GDI code around them only reads windows and draws.
#pragma once

#include "win32_types.hpp"

namespace vlm::installer_theme {

// ---------------------------------------------------------------------------------------------
// Colour schemes

inline constexpr int kSchemeLight = 0;
inline constexpr int kSchemeDark = 1;
inline constexpr int kSchemeCount = 2;

enum class ColorSlot : int {
  Background,
  Text,
  SecondaryText,
  Accent,
  OnAccent,
  AccentHover,
  AccentPressed,
  Border,
  ControlBorder,
  FieldBackground,
  ButtonHover,
  ButtonPressed,
};
inline constexpr int kSlotCount = 12;

// One row per scheme (0 light, 1 dark), one COLORREF (0x00BBGGRR) per slot.
extern const COLORREF ThemeSchemeColors[kSchemeCount][kSlotCount];

COLORREF SchemeColor(int scheme, ColorSlot slot);

// The system colours that take the table's place in high contrast (values of GetSysColor's
// COLOR_* indexes).
enum class SystemColor : int {
  Highlight = 13,
  Window = 5,
  WindowText = 8,
  ButtonFace = 15,
  GrayText = 17,
  ButtonText = 18,
};

// A colour as a decision: a slot of the current scheme or a system colour.
struct PaintColor {
  bool system = false;
  int index = 0;  // a ColorSlot or a SystemColor

  static constexpr PaintColor Slot(ColorSlot slot) { return {false, static_cast<int>(slot)}; }
  static constexpr PaintColor System(SystemColor color) { return {true, static_cast<int>(color)}; }
  bool operator==(const PaintColor&) const = default;
};

// Progress bars get their default colours back in high contrast.
inline constexpr COLORREF kDefaultColor = 0xFF000000;

// ---------------------------------------------------------------------------------------------
// Scheme choice

// SPI_GETHIGHCONTRAST's answer: on when the call succeeded and HCF_HIGHCONTRASTON is set.
inline constexpr DWORD kHighContrastOnFlag = 0x1;
bool HighContrastOn(BOOL query_succeeded, DWORD flags);

// "AppsUseLightTheme" as read with RegGetValueW: the value when the read succeeded, else 1 (light).
DWORD AppsUseLightThemeValue(LONG read_status, DWORD value);

// 1 (dark) when the app colour value is 0 and high contrast is off; 0 otherwise.
int ChooseScheme(bool high_contrast, DWORD apps_use_light_theme);

// ---------------------------------------------------------------------------------------------
// Roles

enum class ThemeRole : DWORD_PTR {
  None = 0,
  Host = 1,
  Button = 2,
  SideImage = 3,
  AccentBar = 4,
  SecondaryText = 5,
  Separator = 6,
  BlankPanel = 7,
  ListView = 8,
  TreeView = 9,
  Progress = 10,
};

// Window classes the roles depend on, told by name (compared without regard to ASCII case).
enum class WindowClass { Other, Dialog, Button, ListView, TreeView, Progress, Static, Edit };
WindowClass ClassifyClassName(const WCHAR* name);

// Button styles: icon, bitmap and push-like buttons keep the system's painting.
inline constexpr DWORD kButtonTypeMask = 0xF;
inline constexpr DWORD kButtonImageOrPushLikeMask = 0x10C0;
bool IsOwnerPaintableButton(DWORD style);

inline constexpr DWORD kStaticTypeMask = 0x1F;
inline constexpr DWORD kStaticBitmapType = 14;  // SS_BITMAP
inline constexpr int kSideImageId = 1200;

// A tall bitmap covering a fifth to a half of the page's width and three quarters of its height.
bool SideImageFits(int width, int height, int page_width, int page_height);

// What ApplyThemeToChild knows of a window it has not tagged yet.
struct ChildFacts {
  WindowClass window_class = WindowClass::Other;
  int id = 0;
  DWORD style = 0;
  bool parent_is_main = false;
  // The parent is a page dialog ("#32770") whose own parent is the main window.
  bool parent_is_page = false;
  int width = 0;  // client size of the window and of its parent
  int height = 0;
  int parent_width = 0;
  int parent_height = 0;
};
ThemeRole RoleForChild(const ChildFacts& facts);

// A separator static loses its frame so that only the themed line shows.
struct FrameStyles {
  DWORD style = 0;
  DWORD ex_style = 0;
  bool changed = false;
};
inline constexpr DWORD kEdgeExStyles = 0x20300;    // static, client and window edge
inline constexpr DWORD kBorderStyle = 0x00800000;  // WS_BORDER
FrameStyles StripSeparatorFrame(DWORD style, DWORD ex_style);

// ---------------------------------------------------------------------------------------------
// The plug-in stack

// One entry of the installer's string stack: the next entry, then the entry's text. The
// installer allocates entries; the plug-in frees each one it pops with GlobalFree.
struct PluginStackEntry {
  PluginStackEntry* next;
  WCHAR text[1];
};

// A stack text read as wcstoul reads it with base 0 on Windows (32-bit unsigned long): leading
// blanks, an optional sign, then decimal, hexadecimal after 0x or octal after a leading 0; text
// that is no number gives 0, a value too large gives 0xFFFFFFFF, a minus sign negates. The
// plug-in links no C run time, so it carries this one conversion itself.
DWORD ParseStackNumber(const WCHAR* text);

// Pops one number: 0 from an empty stack; otherwise the top entry is unlinked, its text read
// with ParseStackNumber and the entry freed with GlobalFree.
DWORD PopNumber(PluginStackEntry** top);

// Welcome's six window handles, in pop order, and the roles they get.
inline constexpr int kWelcomeHandleCount = 6;
struct WelcomeHandles {
  UINT_PTR handle[kWelcomeHandleCount];
};
WelcomeHandles PopWelcomeHandles(PluginStackEntry** top);
extern const ThemeRole kWelcomeRoles[kWelcomeHandleCount];

// ---------------------------------------------------------------------------------------------
// Sizes

// Sizes in 96-DPI pixels.
inline constexpr int kBaseDpi = 96;
inline constexpr int kFooterButtonHeight = 28;
inline constexpr int kFooterBandMinMargin = 4;
inline constexpr int kFooterBandMaxMargin = 34;
inline constexpr int kTextPadding = 4;
inline constexpr int kPushButtonCorner = 7;
inline constexpr int kBoxSizeLimit = 13;
inline constexpr int kBoxCorner = 3;
inline constexpr int kCheckMarkPen = 2;

// `value` at `dpi` (MulDiv, rounded); unchanged when no DPI is known (0).
int ScaleValue(int value, int dpi);

// ---------------------------------------------------------------------------------------------
// Footer buttons

inline constexpr int kFooterButtonIds[3] = {1, 2, 3};
// The footer separator lines, looked at in this order.
inline constexpr int kFooterLineIds[2] = {1045, 1035};

struct FooterLine {
  bool visible = false;
  RECT rect{};
};

struct FooterPlacement {
  bool move = false;
  int top = 0;
  int height = 0;
};

// Where one footer button goes: height `cy`, centred in the band under the first usable line
// (`band_min` and `band_max` are the scaled margins 4 and 34), else around its own centre; moved
// only when it grows or keeps its height, stays in the client area and actually changes.
FooterPlacement PlaceFooterButton(const RECT& client, const RECT& button, const FooterLine (&lines)[2], int cy, int band_min,
                                  int band_max);

// ---------------------------------------------------------------------------------------------
// Painting decisions

// Button kinds (style & 0xF).
inline constexpr DWORD kPushButton = 0;
inline constexpr DWORD kDefPushButton = 1;
inline constexpr DWORD kGroupBox = 7;
bool IsPushButtonKind(DWORD kind);
bool IsBoxKind(DWORD kind);  // check box, 3-state or radio
bool IsRadioKind(DWORD kind);

// The primary button: ID 1 directly on the main window.
inline constexpr int kPrimaryButtonId = 1;

struct ButtonState {
  bool enabled = true;
  bool pressed = false;
  bool hot = false;
  bool focus_shown = false;
};

// BM_GETSTATE bits and UI state bits the button painting reads.
inline constexpr DWORD kStatePushed = 0x4;
inline constexpr DWORD kStateHot = 0x200;
inline constexpr DWORD kUiHideFocus = 0x1;
inline constexpr DWORD kUiHideAccel = 0x2;
ButtonState ReadButtonState(bool enabled, DWORD bm_state, bool has_focus, DWORD ui_state);

struct ShapeColors {
  ColorSlot fill;
  ColorSlot outline;
  ColorSlot text;
  bool operator==(const ShapeColors&) const = default;
};
ShapeColors PushButtonColors(const ButtonState& state, DWORD kind, bool primary);

// The box of a check box or radio button and its mark.
struct BoxColors {
  ColorSlot fill;
  ColorSlot outline;
  ColorSlot mark;
  bool operator==(const BoxColors&) const = default;
};
inline constexpr int kCheckIndeterminate = 2;
BoxColors CheckBoxColors(const ButtonState& state, bool radio, int check);
// The radio dot: filled and outlined in this colour.
ColorSlot RadioDotColor(bool enabled);

// Box geometry: the box of side min(height, limit) centred vertically at the left or right edge,
// and the text beside it with `pad` between.
struct BoxLayout {
  int size = 0;
  RECT box{};
  RECT text{};
};
BoxLayout LayoutBox(const RECT& client, int size_limit, int pad, bool box_on_right);
// A mark is drawn only for a set check and a box of at least 6 pixels.
bool DrawsMark(int check, int size);
struct CheckMarkPoints {
  POINT point[3];
};
CheckMarkPoints CheckMark(const RECT& box, int size);
RECT IndeterminateBar(const RECT& box, int size);
RECT RadioDot(const RECT& box, int size);

// Vertical text placement by the button style (0x400 top, 0x800 bottom, else centred).
inline constexpr DWORD kStyleTop = 0x400;
inline constexpr DWORD kStyleBottom = 0x800;
inline constexpr DWORD kStyleVerticalMask = 0xC00;
int TextTop(DWORD style, const RECT& rect, int text_height);

// Side image: the part of a bw x bh picture that covers a w x h area, centred.
struct SourceRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const SourceRect&) const = default;
};
SourceRect CropToCover(int bw, int bh, int w, int h);

// The answer of a host window to the control-colour messages.
struct CtlColorFacts {
  bool field_message = false;  // WM_CTLCOLOREDIT or WM_CTLCOLORLISTBOX
  bool edit_class = false;
  bool secondary_tag = false;  // tagged RoleSecondaryText
  bool main_child_1038 = false;
  bool disabled = false;
  bool high_contrast = false;
};
struct CtlColorAnswer {
  bool field = false;  // opaque, field brush; else transparent, background brush
  PaintColor background;
  PaintColor text;
  bool operator==(const CtlColorAnswer&) const = default;
};
inline constexpr int kSecondaryTextControlId = 1038;
CtlColorAnswer ChooseCtlColors(const CtlColorFacts& facts);

// List, tree and progress colours.
struct ControlColors {
  PaintColor background;
  PaintColor text;
};
ControlColors ChooseControlColors(bool high_contrast);

}  // namespace vlm::installer_theme
