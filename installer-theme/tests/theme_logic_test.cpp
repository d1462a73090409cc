// The window-free decisions of the installer theme, compiled natively against the Win32 shim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "theme_logic.hpp"

namespace vlm::installer_theme {
namespace {

// ---------------------------------------------------------------------------------------------
// Colour table

struct SlotCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold
  // nothing but letters, digits and underscores, as GoogleTest demands.
  std::string name;
  ColorSlot slot;
  COLORREF light;
  COLORREF dark;
};

class SchemeColors : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SchemeColors, HoldTheSlotInBothSchemes) {
  EXPECT_EQ(SchemeColor(kSchemeLight, GetParam().slot), GetParam().light);
  EXPECT_EQ(SchemeColor(kSchemeDark, GetParam().slot), GetParam().dark);
}

// The numbers are written blue first, as COLORREF stores them: 0x221A16 is red 0x16, green 0x1A
// and blue 0x22, so #161A22 in web notation. A colour pasted in web order would swap red and blue.
INSTANTIATE_TEST_SUITE_P(Slots, SchemeColors,
                         ::testing::Values(SlotCase{"Background", ColorSlot::Background, 0xFFFFFF, 0x221A16},
                                           SlotCase{"Text", ColorSlot::Text, 0x281C16, 0xFAF4F2},
                                           SlotCase{"SecondaryText", ColorSlot::SecondaryText, 0x695346, 0xD5C4BA},
                                           SlotCase{"Accent", ColorSlot::Accent, 0xCE5837, 0xFFAE99},
                                           SlotCase{"OnAccent", ColorSlot::OnAccent, 0xFFFFFF, 0x221A16},
                                           SlotCase{"AccentHover", ColorSlot::AccentHover, 0xBF492B, 0xFFC2B2},
                                           SlotCase{"AccentPressed", ColorSlot::AccentPressed, 0x9E3B23, 0xF99D86},
                                           SlotCase{"Border", ColorSlot::Border, 0xE6DAD3, 0x4D3E35},
                                           SlotCase{"ControlBorder", ColorSlot::ControlBorder, 0x968073, 0x957C6E},
                                           SlotCase{"FieldBackground", ColorSlot::FieldBackground, 0xFBF6F3, 0x352821},
                                           SlotCase{"ButtonHover", ColorSlot::ButtonHover, 0xFDF4F0, 0x3F3027},
                                           SlotCase{"ButtonPressed", ColorSlot::ButtonPressed, 0xF9E9E2, 0x4F3C31}),
                         [](const auto& info) { return info.param.name; });

TEST(SchemeColors, AreTwelveSlotsReadAsBlueGreenRed) {
  // #3758CE in the light scheme is stored as 0x00BBGGRR.
  EXPECT_EQ(ThemeSchemeColors[kSchemeLight][static_cast<int>(ColorSlot::Accent)] & 0xFF, 0x37u);
  // Ties the count to the last enumerator. A slot appended after ButtonPressed has to be named
  // here instead, together with a new row in the table above.
  EXPECT_EQ(static_cast<int>(ColorSlot::ButtonPressed) + 1, kSlotCount);
}

// ---------------------------------------------------------------------------------------------
// Scheme and sizes at each DPI

enum class Mode { Light, Dark, HighContrast };

// One combination of mode and DPI with the pixel sizes expected from it. The sizes depend on the
// DPI alone, so the three modes repeat the same numbers.
struct DpiCase {
  std::string name;
  Mode mode;
  int dpi;
  // Scaled footer height, push button corner, box limit, text padding, check mark pen.
  int footer, corner, box, pad, pen;
};

class ThemeAtDpi : public ::testing::TestWithParam<DpiCase> {};

TEST_P(ThemeAtDpi, ChoosesTheSchemeColoursAndScalesEverySize) {
  const DpiCase& c = GetParam();
  // The first argument says whether the system query succeeded and the second carries its flags,
  // so this models a query that worked, with the flag set in the high contrast cases.
  const bool contrast = HighContrastOn(TRUE, c.mode == Mode::HighContrast ? kHighContrastOnFlag : 0);
  // Dark and high contrast both ask for dark apps: high contrast still wins.
  const DWORD apps_light = AppsUseLightThemeValue(0, c.mode == Mode::Light ? 1 : 0);
  const int scheme = ChooseScheme(contrast, apps_light);
  // High contrast expects the light scheme index even though apps_light is 0 there. That index
  // then does not decide the edit and list colours, which are checked as system colours below.
  EXPECT_EQ(scheme, c.mode == Mode::Dark ? kSchemeDark : kSchemeLight);

  // The sizes are given at 96 DPI and scaled by dpi / 96 with halves rounded up. At 144 DPI the
  // footer button is 28 * 1.5 = 42, the corner 7 * 1.5 = 10.5 becomes 11, and the box 13 * 1.5 =
  // 19.5 becomes 20.
  EXPECT_EQ(ScaleValue(kFooterButtonHeight, c.dpi), c.footer);
  EXPECT_EQ(ScaleValue(kPushButtonCorner, c.dpi), c.corner);
  EXPECT_EQ(ScaleValue(kBoxSizeLimit, c.dpi), c.box);
  EXPECT_EQ(ScaleValue(kTextPadding, c.dpi), c.pad);
  EXPECT_EQ(ScaleValue(kCheckMarkPen, c.dpi), c.pen);

  // What a read-only edit (a field answering WM_CTLCOLORSTATIC) and a list view get.
  const CtlColorAnswer edit = ChooseCtlColors({.edit_class = true, .high_contrast = contrast});
  const ControlColors list = ChooseControlColors(contrast);
  EXPECT_TRUE(edit.field);
  // The decisions name a colour instead of holding its value: a system colour in high contrast, a
  // scheme slot otherwise. That lets the checks run without a window or a system palette.
  if (c.mode == Mode::HighContrast) {
    EXPECT_EQ(edit.background, PaintColor::System(SystemColor::Window));
    EXPECT_EQ(edit.text, PaintColor::System(SystemColor::WindowText));
    EXPECT_EQ(list.background, PaintColor::System(SystemColor::Window));
  } else {
    EXPECT_EQ(edit.background, PaintColor::Slot(ColorSlot::FieldBackground));
    EXPECT_EQ(edit.text, PaintColor::Slot(ColorSlot::Text));
    // Follows the slot through to a number, so a wrong scheme index is caught as well as a wrong
    // slot.
    EXPECT_EQ(SchemeColor(scheme, ColorSlot::FieldBackground), c.mode == Mode::Dark ? 0x352821u : 0xFBF6F3u);
    EXPECT_EQ(list.text, PaintColor::Slot(ColorSlot::Text));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ThemeAtDpi,
                         ::testing::Values(DpiCase{"Light96", Mode::Light, 96, 28, 7, 13, 4, 2},
                                           DpiCase{"Light144", Mode::Light, 144, 42, 11, 20, 6, 3},
                                           DpiCase{"Light192", Mode::Light, 192, 56, 14, 26, 8, 4},
                                           DpiCase{"Dark96", Mode::Dark, 96, 28, 7, 13, 4, 2},
                                           DpiCase{"Dark144", Mode::Dark, 144, 42, 11, 20, 6, 3},
                                           DpiCase{"Dark192", Mode::Dark, 192, 56, 14, 26, 8, 4},
                                           DpiCase{"HighContrast96", Mode::HighContrast, 96, 28, 7, 13, 4, 2},
                                           DpiCase{"HighContrast144", Mode::HighContrast, 144, 42, 11, 20, 6, 3},
                                           DpiCase{"HighContrast192", Mode::HighContrast, 192, 56, 14, 26, 8, 4}),
                         [](const auto& info) { return info.param.name; });

// A nonzero status discards the value that came with it: status 2 with value 0 still reads as 1,
// so a missing setting cannot turn the installer dark. In the same way the high contrast flag
// counts for nothing when its query failed.
TEST(ThemeDetection, AFailedReadCountsAsLightAndAFailedQueryAsNoHighContrast) {
  EXPECT_EQ(AppsUseLightThemeValue(2 /* ERROR_FILE_NOT_FOUND */, 0), 1u);
  EXPECT_EQ(ChooseScheme(false, AppsUseLightThemeValue(2, 0)), kSchemeLight);
  EXPECT_FALSE(HighContrastOn(FALSE, kHighContrastOnFlag));
  EXPECT_FALSE(HighContrastOn(TRUE, 0x2));
  EXPECT_EQ(ChooseScheme(false, 5), kSchemeLight);  // only 0 means dark
}

// A DPI of 0 means it is not known, and the size comes back as it is instead of collapsing to
// zero. 120 DPI is an exact case, 28 * 120 / 96 = 35.
TEST(ScaleValue, KeepsTheValueWithoutAKnownDpi) {
  EXPECT_EQ(ScaleValue(kFooterButtonHeight, 0), kFooterButtonHeight);
  EXPECT_EQ(ScaleValue(kFooterButtonHeight, 120), 35);
}

// ---------------------------------------------------------------------------------------------
// Roles

TEST(ThemeRoles, CarryTheirFixedNumbers) {
  // Pins the numeric values, because a window carries its role as a plain number in its subclass
  // data. Inserting a role in the middle of the enumeration shifts the later ones and fails here.
  const std::vector<std::pair<ThemeRole, int>> numbers = {
      {ThemeRole::Host, 1},          {ThemeRole::Button, 2},    {ThemeRole::SideImage, 3},  {ThemeRole::AccentBar, 4},
      {ThemeRole::SecondaryText, 5}, {ThemeRole::Separator, 6}, {ThemeRole::BlankPanel, 7}, {ThemeRole::ListView, 8},
      {ThemeRole::TreeView, 9},      {ThemeRole::Progress, 10},
  };
  for (const auto& [role, number] : numbers) EXPECT_EQ(static_cast<int>(role), number);
}

// The class is given as text and not inside the facts. The test body runs it through
// ClassifyClassName first, so a row covers the name lookup and the role choice together.
struct RoleCase {
  std::string name;
  const wchar_t* class_name;
  ChildFacts facts;
  ThemeRole role;
};

// Fills in what the control ID rules look at and leaves the other facts at their defaults; the
// window class is set later, in the test body.
ChildFacts Static(int id, bool parent_is_main) {
  ChildFacts f;
  f.id = id;
  f.parent_is_main = parent_is_main;
  return f;
}

ChildFacts Button(DWORD style) {
  ChildFacts f;
  f.style = style;
  return f;
}

// A bitmap static with ID 1200 on a page of 400 x 300.
ChildFacts PageBitmap(int width, int height, DWORD style = kStaticBitmapType) {
  // With a page 400 wide, the accepted widths run from a fifth, 80, to a half, 200, and the rows
  // probe 79 and 201 just outside. For the height on a page of 300, 240 is accepted and 224 is
  // not.
  ChildFacts f;
  f.id = kSideImageId;
  f.style = style;
  f.parent_is_page = true;
  f.width = width;
  f.height = height;
  f.parent_width = 400;
  f.parent_height = 300;
  return f;
}

class RoleTable : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleTable, TagsByClassIdAndStyle) {
  ChildFacts facts = GetParam().facts;
  facts.window_class = ClassifyClassName(GetParam().class_name);
  EXPECT_EQ(RoleForChild(facts), GetParam().role);
}

// The low four style bits hold the button type: 0, 1, 3, 7 and 9 get the Button role, while 8, 10
// and 11 do not. The push-like, icon and bitmap bits rule a button out whatever its type, as
// 0x1000 | 2 shows.
INSTANTIATE_TEST_SUITE_P(
    Rows, RoleTable,
    ::testing::Values(RoleCase{"PageDialogIsHost", L"#32770", {}, ThemeRole::Host},
                      RoleCase{"PushButton", L"Button", Button(0), ThemeRole::Button},
                      RoleCase{"ClassNameIgnoresCase", L"BUTTON", Button(1), ThemeRole::Button},
                      RoleCase{"CheckBox", L"Button", Button(3), ThemeRole::Button},
                      RoleCase{"GroupBox", L"Button", Button(7), ThemeRole::Button},
                      RoleCase{"AutoRadio", L"Button", Button(9), ThemeRole::Button},
                      RoleCase{"UserButton", L"Button", Button(8), ThemeRole::None},
                      RoleCase{"Type10", L"Button", Button(10), ThemeRole::None},
                      RoleCase{"OwnerDraw", L"Button", Button(11), ThemeRole::None},
                      RoleCase{"PushLike", L"Button", Button(0x1000 | 2), ThemeRole::None},
                      RoleCase{"IconButton", L"Button", Button(0x40), ThemeRole::None},
                      RoleCase{"BitmapButton", L"Button", Button(0x80), ThemeRole::None},
                      RoleCase{"ListView", L"SysListView32", {}, ThemeRole::ListView},
                      RoleCase{"TreeView", L"SysTreeView32", {}, ThemeRole::TreeView},
                      RoleCase{"ProgressBar", L"msctls_progress32", {}, ThemeRole::Progress},
                      RoleCase{"SideImageAtAFifth", L"Static", PageBitmap(80, 240), ThemeRole::SideImage},
                      RoleCase{"SideImageAtHalf", L"Static", PageBitmap(200, 300), ThemeRole::SideImage},
                      RoleCase{"SideImageHalfPlusOne", L"Static", PageBitmap(201, 300), ThemeRole::None},
                      RoleCase{"SideImageBelowAFifth", L"Static", PageBitmap(79, 240), ThemeRole::None},
                      RoleCase{"SideImageTooShort", L"Static", PageBitmap(100, 224), ThemeRole::None},
                      RoleCase{"SideImageNotTaller", L"Static",
                               [] {
                                 // Lowering the page to 100 makes the picture fill its height, and
                                 // its width is a quarter of the page. What is left to reject it
                                 // is that it is not taller than wide.
                                 auto f = PageBitmap(100, 100);
                                 f.parent_height = 100;
                                 return f;
                               }(),
                               ThemeRole::None},
                      RoleCase{"SideImageTallerOnTheSamePage", L"Static",
                               [] {
                                 // The same page with one more pixel of height, 101 against a
                                 // width of 100, is enough to turn the answer around.
                                 auto f = PageBitmap(100, 101);
                                 f.parent_height = 100;
                                 return f;
                               }(),
                               ThemeRole::SideImage},
                      RoleCase{"SideImageNotABitmap", L"Static", PageBitmap(100, 300, 0), ThemeRole::None},
                      RoleCase{"SideImageNotOnAPage", L"Static",
                               [] {
                                 // The size would pass on a page, 100 of 400 wide and full height,
                                 // so the refusal rests on the parent alone.
                                 auto f = PageBitmap(100, 300);
                                 f.parent_is_page = false;
                                 return f;
                               }(),
                               ThemeRole::None},
                      RoleCase{"Separator1035", L"Static", Static(1035, true), ThemeRole::Separator},
                      RoleCase{"Separator1036", L"Static", Static(1036, true), ThemeRole::Separator},
                      RoleCase{"Separator1045", L"Static", Static(1045, true), ThemeRole::Separator},
                      RoleCase{"Separator1035InsideAPage", L"Static", Static(1035, false), ThemeRole::None},
                      RoleCase{"BlankPanel1028", L"Static", Static(1028, true), ThemeRole::BlankPanel},
                      RoleCase{"BlankPanel1034", L"Static", Static(1034, true), ThemeRole::BlankPanel},
                      RoleCase{"OtherStaticOnMain", L"Static", Static(1038, true), ThemeRole::None},
                      RoleCase{"Edit", L"Edit", {}, ThemeRole::None},
                      RoleCase{"UnknownClass", L"RichEdit20W", {}, ThemeRole::None}),
    [](const auto& info) { return info.param.name; });

// The frame bits go and the others must survive: 0x20000 is removed from the extended style while
// 0x4 stays, and 0x50000000 stays in the style. The last check covers a window with no frame bits,
// where changed has to be false.
TEST(StripSeparatorFrame, ClearsEdgesAndBorderAndSaysWhetherAnythingChanged) {
  const FrameStyles edged = StripSeparatorFrame(0x50000000 | kBorderStyle, 0x20000 | 0x4);
  EXPECT_EQ(edged.style, 0x50000000u);
  EXPECT_EQ(edged.ex_style, 0x4u);
  EXPECT_TRUE(edged.changed);
  const FrameStyles bordered = StripSeparatorFrame(kBorderStyle | 0x10, 0);
  EXPECT_EQ(bordered.style, 0x10u);
  EXPECT_TRUE(bordered.changed);
  EXPECT_FALSE(StripSeparatorFrame(0x50000010, 0x4).changed);
}

// ---------------------------------------------------------------------------------------------
// The plug-in stack

// A stack built in memory the way the installer builds it; entries come from malloc, which the
// shim's GlobalFree releases and counts.
class PluginStack : public ::testing::Test {
 protected:
  // The counter belongs to the whole process, so without this reset a test would also count the
  // entries released by the tests before it.
  void SetUp() override { shim_reset_global_free_calls(); }
  // Frees what a test left on the stack, such as the entry below the welcome handles. It calls
  // free directly because these entries never went through a pop.
  void TearDown() override {
    while (top_ != nullptr) {
      PluginStackEntry* next = top_->next;
      std::free(top_);
      top_ = next;
    }
  }
  // Pushes `text` on top.
  void Push(const std::wstring& text) {
    // The allocation adds room for text.size() characters, and the terminator takes the character
    // the structure already has. The copy below therefore moves size() + 1 characters without
    // running past the end.
    auto* entry = static_cast<PluginStackEntry*>(std::malloc(sizeof(PluginStackEntry) + text.size() * sizeof(WCHAR)));
    std::wmemcpy(entry->text, text.c_str(), text.size() + 1);
    entry->next = top_;
    top_ = entry;
  }
  PluginStackEntry* top_ = nullptr;
};

// Two kinds of empty are covered: a valid stack pointer whose top is null, and no stack pointer at
// all. Neither may be dereferenced as an entry.
TEST_F(PluginStack, AnEmptyStackGivesZeroAndFreesNothing) {
  EXPECT_EQ(PopNumber(&top_), 0u);
  EXPECT_EQ(PopNumber(nullptr), 0u);
  EXPECT_EQ(shim_global_free_calls(), 0);
}

TEST_F(PluginStack, NumbersAreReadWithBaseZeroAndEveryEntryIsFreed) {
  // Pushed left to right, so they come off in reverse: 42 first, then 0x1A as hexadecimal 26, 012
  // as octal 10, and abc, which has no digits, as 0. The unreadable entry is still popped and
  // released, which makes four.
  for (const wchar_t* text : {L"abc", L"012", L"0x1A", L"42"}) Push(text);
  EXPECT_EQ(PopNumber(&top_), 42u);
  EXPECT_EQ(PopNumber(&top_), 26u);
  EXPECT_EQ(PopNumber(&top_), 10u);
  EXPECT_EQ(PopNumber(&top_), 0u);
  EXPECT_EQ(top_, nullptr);
  EXPECT_EQ(shim_global_free_calls(), 4);
}

TEST_F(PluginStack, WelcomePopsSixAndLeavesWhatLayBelow) {
  Push(L"below");
  // Pushed last handle first, so that 100 lies on top and lands in handle[0]. The mixed notations
  // show that handles go through the same base detection as other numbers.
  for (const wchar_t* text : {L"6", L"5", L"4", L"3", L"0x200", L"100"}) Push(text);
  const WelcomeHandles handles = PopWelcomeHandles(&top_);
  const UINT_PTR expected[kWelcomeHandleCount] = {100, 0x200, 3, 4, 5, 6};
  for (int i = 0; i < kWelcomeHandleCount; ++i) EXPECT_EQ(handles.handle[i], expected[i]) << i;
  // An ASSERT, since the next two lines read through the pointer and a pop too many would leave it
  // null.
  ASSERT_NE(top_, nullptr);
  EXPECT_EQ(std::wstring(top_->text), L"below");
  EXPECT_EQ(top_->next, nullptr);
  EXPECT_EQ(shim_global_free_calls(), 6);
}

// Running out early is not an error: 1 and 2 fill the first two handles, the other four read as 0,
// and the release count stays at the two entries that existed.
TEST_F(PluginStack, WelcomeOnAShortStackConsumesItAndReadsZeros) {
  Push(L"2");
  Push(L"1");
  const WelcomeHandles handles = PopWelcomeHandles(&top_);
  const UINT_PTR expected[kWelcomeHandleCount] = {1, 2, 0, 0, 0, 0};
  for (int i = 0; i < kWelcomeHandleCount; ++i) EXPECT_EQ(handles.handle[i], expected[i]) << i;
  EXPECT_EQ(top_, nullptr);
  EXPECT_EQ(shim_global_free_calls(), 2);
}

TEST_F(PluginStack, MalformedEntriesReadAsTheSystemConversionReadsThem) {
  for (const wchar_t* text : {L"", L"0x", L"12abc", L"  +7", L"-1", L"0xFFFFFFFF", L"4294967296", L"09"}) Push(text);
  // Listed from the top of the stack, so in the reverse of the push order. A minus sign wraps,
  // turning -1 into 0xFFFFFFFF, while 4294967296, one past the largest value, is held at
  // 0xFFFFFFFF instead of wrapping to 0. Trailing letters end the number, so 12abc is 12.
  const std::vector<DWORD> expected = {0 /* "09": octal stops at 9 */, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 7, 12, 0, 0};
  for (DWORD value : expected) EXPECT_EQ(PopNumber(&top_), value);
  EXPECT_EQ(shim_global_free_calls(), 8);
}

// Inside the range of a 32-bit unsigned long, the conversion agrees with the C library's.
TEST(ParseStackNumber, AgreesWithWcstoulWithinRange) {
  for (const wchar_t* text : {L"0", L"7", L"010", L"0x10", L"0X7f", L" 123", L"\t0x1A", L"08", L"0x", L"z", L"4294967295"}) {
    // The list stops at 4294967295 because unsigned long has 64 bits on 64-bit Linux, where
    // wcstoul would read larger numbers in full and the cast would cut them, unlike the saturating
    // result expected above.
    EXPECT_EQ(ParseStackNumber(text), static_cast<DWORD>(std::wcstoul(text, nullptr, 0))) << std::wstring(text).size();
  }
}

// ---------------------------------------------------------------------------------------------
// Footer buttons

struct FooterCase {
  std::string name;
  RECT button;
  FooterLine lines[2];
  // The wanted button height, already scaled by the caller. The test expects it back unchanged as
  // the placed height whenever the button moves.
  int cy;
  bool move;
  // Compared only when move is true; the rows that leave the button alone put 0 here.
  int top;
};

// A main window client area of 500 x 360; scaled band margins at 96 DPI.
constexpr RECT kClient{0, 0, 500, 360};
constexpr FooterLine kNoLine{};
// Builds a separator two pixels high that ends at the given bottom. The bottom edge is the number
// that matters, as the band for the button runs from there to the bottom of the client area.
constexpr FooterLine Line(LONG bottom, bool visible = true) { return {visible, {10, bottom - 2, 490, bottom}}; }

class FooterLayout : public ::testing::TestWithParam<FooterCase> {};

// A line counts if it is visible and not below the button's top: one ending at 330 is ignored for
// a button at 322. The gap must also suit the button: 46 pixels are used, while 30 and 70 fall
// back to the button's own centre.
TEST_P(FooterLayout, PlacesTheButtonInTheBandUnderTheLine) {
  const FooterCase& c = GetParam();
  const FooterPlacement placed = PlaceFooterButton(kClient, c.button, c.lines, c.cy, 4, 34);
  EXPECT_EQ(placed.move, c.move);
  if (c.move) {
    EXPECT_EQ(placed.top, c.top);
    EXPECT_EQ(placed.height, c.cy);
  }
}

// The fallback keeps the old vertical centre: a button from 322 to 345 resized to 28 goes to (322
// + 345 - 28) / 2 = 319, rounded down. From 340 to 362 it would go to 337 and end at 365, past the
// client bottom of 360, so it is refused. A button 30 high is not shrunk to 28.
INSTANTIATE_TEST_SUITE_P(
    Cases, FooterLayout,
    ::testing::Values(
        // Band 314..360 (gap 46): top = 314 + (46 - 28) / 2.
        FooterCase{"CentredUnderTheFirstLine", {400, 322, 475, 345}, {Line(314), kNoLine}, 28, true, 323},
        FooterCase{"SecondLineWhenTheFirstIsHidden", {400, 322, 475, 345}, {Line(314, false), Line(314)}, 28, true, 323},
        FooterCase{"LineBelowTheButtonTopIsIgnored", {400, 322, 475, 345}, {Line(330), kNoLine}, 28, true, 319},
        FooterCase{"GapBeyondTheBandKeepsTheCentre", {400, 322, 475, 345}, {Line(290), kNoLine}, 28, true, 319},
        FooterCase{"GapTooSmallKeepsTheCentre", {400, 332, 475, 352}, {Line(330), kNoLine}, 28, true, 328},
        FooterCase{"NoLineKeepsTheCentre", {400, 320, 475, 344}, {kNoLine, kNoLine}, 28, true, 318},
        FooterCase{"At144DpiTheButtonIs42High", {400, 310, 475, 340}, {kNoLine, kNoLine}, 42, true, 304},
        FooterCase{"AHigherButtonIsLeftAlone", {400, 310, 475, 340}, {Line(300), kNoLine}, 28, false, 0},
        FooterCase{"LeavingTheClientAreaIsRefused", {400, 340, 475, 362}, {kNoLine, kNoLine}, 28, false, 0},
        FooterCase{"NothingToChange", {400, 323, 475, 351}, {Line(314), kNoLine}, 28, false, 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Painting decisions

struct PushCase {
  std::string name;
  ButtonState state;
  DWORD kind;
  bool primary;
  // In the order fill, border, text, as the idle row shows.
  ShapeColors colors;
};

class PushButtonLook : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushButtonLook, TakesItsColoursFromStateKindAndPlace) {
  EXPECT_EQ(PushButtonColors(GetParam().state, GetParam().kind, GetParam().primary), GetParam().colors);
}

using CS = ColorSlot;
// The rows fix the precedence: disabled beats everything, including the default kind and the
// primary place, and pressed beats hot. The designated initialisers have to follow the field order
// of ButtonState, so reordering its fields stops this table from compiling.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushButtonLook,
    ::testing::Values(
        PushCase{"Idle", {}, 0, false, {CS::Background, CS::Border, CS::Text}},
        PushCase{"Hot", {.hot = true}, 0, false, {CS::ButtonHover, CS::Border, CS::Text}},
        PushCase{"Pressed", {.pressed = true, .hot = true}, 0, false, {CS::ButtonPressed, CS::Border, CS::Text}},
        PushCase{"DefaultHasAnAccentBorder", {}, 1, false, {CS::Background, CS::Accent, CS::Text}},
        PushCase{"FocusShownHasAnAccentBorder", {.focus_shown = true}, 0, false, {CS::Background, CS::Accent, CS::Text}},
        PushCase{"Disabled", {.enabled = false}, 1, false, {CS::FieldBackground, CS::Border, CS::SecondaryText}},
        PushCase{"Primary", {}, 1, true, {CS::Accent, CS::Accent, CS::OnAccent}},
        PushCase{"PrimaryHot", {.hot = true}, 1, true, {CS::AccentHover, CS::AccentHover, CS::OnAccent}},
        PushCase{"PrimaryPressed", {.pressed = true}, 1, true, {CS::AccentPressed, CS::AccentPressed, CS::OnAccent}},
        PushCase{"PrimaryDisabled", {.enabled = false}, 1, true, {CS::FieldBackground, CS::Border, CS::SecondaryText}}),
    [](const auto& info) { return info.param.name; });

// The disabled button is handed pushed, hot and focused at once to prove that all three are
// dropped. Focus is hidden by kUiHideFocus but not by kUiHideAccel, which shares the same state
// word.
TEST(ButtonState, DisabledButtonsShowNoStateAndHiddenFocusIsNotShown) {
  const ButtonState disabled = ReadButtonState(false, kStatePushed | kStateHot, true, 0);
  EXPECT_FALSE(disabled.pressed || disabled.hot || disabled.focus_shown);
  EXPECT_FALSE(ReadButtonState(true, 0, true, kUiHideFocus).focus_shown);
  const ButtonState shown = ReadButtonState(true, kStatePushed | kStateHot, true, kUiHideAccel);
  EXPECT_TRUE(shown.pressed && shown.hot && shown.focus_shown);
}

// With the second argument false, a checked box is filled with Accent; with true, the fill stays
// FieldBackground and the border alone turns to Accent, leaving room for the dot in the same
// colour.
TEST(CheckBoxLook, ColoursFollowCheckStateAndKind) {
  EXPECT_EQ(CheckBoxColors({}, false, 0), (BoxColors{CS::FieldBackground, CS::ControlBorder, CS::OnAccent}));
  EXPECT_EQ(CheckBoxColors({}, false, 1), (BoxColors{CS::Accent, CS::Accent, CS::OnAccent}));
  EXPECT_EQ(CheckBoxColors({.hot = true}, true, 1), (BoxColors{CS::FieldBackground, CS::Accent, CS::OnAccent}));
  EXPECT_EQ(CheckBoxColors({.pressed = true}, true, 0), (BoxColors{CS::ButtonPressed, CS::ControlBorder, CS::OnAccent}));
  // A disabled checked box: a SecondaryText mark on a Background box with a Border outline.
  EXPECT_EQ(CheckBoxColors({.enabled = false}, false, 1), (BoxColors{CS::Background, CS::Border, CS::SecondaryText}));
  EXPECT_EQ(RadioDotColor(true), CS::Accent);
  EXPECT_EQ(RadioDotColor(false), CS::SecondaryText);
}

TEST(CheckBoxLook, BoxAndMarksSitWhereTheSizesPutThem) {
  // The box is centred in the height, (20 - 13) / 2 = 3, and the text starts after box and padding
  // at 13 + 4 = 17. Mirrored, the box starts at 200 - 13 = 187 and the text ends at 187 - 4 = 183.
  const BoxLayout left = LayoutBox({0, 0, 200, 20}, 13, 4, false);
  EXPECT_EQ(left.size, 13);
  EXPECT_EQ(left.box.top, 3);
  EXPECT_EQ(left.box.left, 0);
  EXPECT_EQ(left.box.right, 13);
  EXPECT_EQ(left.text.left, 17);
  const BoxLayout right = LayoutBox({0, 0, 200, 20}, 13, 4, true);
  EXPECT_EQ(right.box.left, 187);
  EXPECT_EQ(right.text.right, 183);
  // Five pixels high: a box, no mark; check state 0: never a mark.
  EXPECT_EQ(LayoutBox({0, 0, 100, 5}, 13, 4, false).size, 5);
  // The smallest box that gets a mark is 6 pixels, as the indeterminate check below shows.
  EXPECT_FALSE(DrawsMark(1, 5));
  EXPECT_FALSE(DrawsMark(0, 13));
  EXPECT_TRUE(DrawsMark(kCheckIndeterminate, 6));

  const RECT box = left.box;  // 0,3 - 13,16; q = 3
  // The bar and the dot keep a distance of 3 from the box edges: the bar runs from 0 + 3 to 13 - 3
  // = 10, and the dot ends at 16 - 3 = 13.
  const CheckMarkPoints mark = CheckMark(box, 13);
  EXPECT_EQ(mark.point[0].x, 3);
  EXPECT_EQ(mark.point[0].y, 9);
  EXPECT_EQ(mark.point[1].x, 5);
  EXPECT_EQ(mark.point[1].y, 12);
  EXPECT_EQ(mark.point[2].x, 11);
  EXPECT_EQ(mark.point[2].y, 6);
  const RECT bar = IndeterminateBar(box, 13);
  EXPECT_EQ(bar.bottom - bar.top, 2);
  EXPECT_EQ(bar.left, 3);
  EXPECT_EQ(bar.right, 10);
  const RECT dot = RadioDot(box, 13);
  EXPECT_EQ(dot.left, 3);
  EXPECT_EQ(dot.bottom, 13);
}

// The rectangle offers 40 pixels: bottom alignment gives 50 - 16 = 34 and centring 10 + (40 - 16)
// / 2 = 22. Both alignment bits together mean centred, not top or bottom. Text 60 high would
// centre at 0, above the rectangle, so it is held at 10.
TEST(TextTop, FollowsTheVerticalAlignmentBits) {
  const RECT rect{0, 10, 100, 50};
  EXPECT_EQ(TextTop(kStyleTop, rect, 16), 10);
  EXPECT_EQ(TextTop(kStyleBottom, rect, 16), 34);
  EXPECT_EQ(TextTop(0, rect, 16), 22);
  EXPECT_EQ(TextTop(kStyleVerticalMask, rect, 16), 22);
  EXPECT_EQ(TextTop(0, rect, 60), 10);  // taller than the room: starts at the top
}

// The source rectangle has the proportion of the target: a square-like 368 x 360 uses half the
// height and skips (720 - 360) / 2 = 180 rows, and 100 x 720 skips (368 - 100) / 2 = 134 columns.
// For 1 x 100000 the width works out below one pixel and is raised to 1.
TEST(SideImageCrop, CoversTheAreaAndCropsEquallyOnBothSides) {
  // A wider area than the picture's proportion: top and bottom are cut.
  EXPECT_EQ(CropToCover(368, 720, 368, 360), (SourceRect{0, 180, 368, 360}));
  // A narrower one: left and right are cut.
  EXPECT_EQ(CropToCover(368, 720, 100, 720), (SourceRect{134, 0, 100, 720}));
  EXPECT_EQ(CropToCover(368, 720, 184, 360), (SourceRect{0, 0, 368, 720}));
  // Extreme areas still take at least one source pixel.
  EXPECT_EQ(CropToCover(368, 720, 1, 100000).width, 1);
}

struct CtlCase {
  std::string name;
  CtlColorFacts facts;
  // Holds whether the control is painted as a field, then its background and its text colour.
  CtlColorAnswer answer;
};

class CtlColors : public ::testing::TestWithParam<CtlCase> {};

TEST_P(CtlColors, AnswerFieldsAndTextByControl) { EXPECT_EQ(ChooseCtlColors(GetParam().facts), GetParam().answer); }

using PC = PaintColor;
using SC = SystemColor;
// Rows for an edit message and for the edit class expect the same answer, so a read-only edit
// looks like an editable one. High contrast drops the secondary distinction but keeps the disabled
// one, as GrayText, because there the text colour must come from the system.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlColors,
    ::testing::Values(
        CtlCase{"EditMessage", {.field_message = true}, {true, PC::Slot(CS::FieldBackground), PC::Slot(CS::Text)}},
        CtlCase{"ReadOnlyEditIsAField", {.edit_class = true}, {true, PC::Slot(CS::FieldBackground), PC::Slot(CS::Text)}},
        CtlCase{"Label", {}, {false, PC::Slot(CS::Background), PC::Slot(CS::Text)}},
        CtlCase{"SecondaryTag", {.secondary_tag = true}, {false, PC::Slot(CS::Background), PC::Slot(CS::SecondaryText)}},
        CtlCase{
            "Control1038OnMain", {.main_child_1038 = true}, {false, PC::Slot(CS::Background), PC::Slot(CS::SecondaryText)}},
        CtlCase{"DisabledLabel", {.disabled = true}, {false, PC::Slot(CS::Background), PC::Slot(CS::SecondaryText)}},
        CtlCase{"HighContrastField",
                {.field_message = true, .high_contrast = true},
                {true, PC::System(SC::Window), PC::System(SC::WindowText)}},
        CtlCase{"HighContrastLabelIgnoresSecondary",
                {.secondary_tag = true, .high_contrast = true},
                {false, PC::System(SC::ButtonFace), PC::System(SC::ButtonText)}},
        CtlCase{"HighContrastDisabled",
                {.disabled = true, .high_contrast = true},
                {false, PC::System(SC::ButtonFace), PC::System(SC::GrayText)}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::installer_theme
