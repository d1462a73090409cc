/*
 * Checks the path parser and the name validators on text alone, without touching the disk. Two
 * sets of rules are kept apart: parse_safe_path accepts the names Linux can hold, while
 * validate_windows_name refuses those that Windows reserves or forbids. Each has its own error
 * text, which the helpers below build from the offending piece. Table-driven cases run one input
 * each, and the remaining tests probe the length and count limits from both sides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/safe_fs/safe_path.hpp"

namespace vlm::safe_fs {
namespace {

std::string path_error_text(std::string_view offending) { return "无效或不安全的 Windows 路径: " + std::string(offending); }

TEST(ParseSafePath, SplitsAnAbsolutePathIntoItsNames) {
  auto parsed = parse_safe_path("/home/user/Games/Mod 1");
  ASSERT_TRUE(parsed) << parsed.error().display();
  // The components are string_views into the parsed text, so that text has to outlive the result.
  EXPECT_EQ(parsed->components, (std::vector<std::string_view>{"home", "user", "Games", "Mod 1"}));
  auto root = parse_safe_path("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->components.empty());
}

// Used when a single component is at fault, whereas path_error_text is used for a path refused as
// a whole and for names that break the Windows rules.
std::string machine_error_text(std::string_view offending) { return "无效的 Linux 路径: " + std::string(offending); }

struct Refusal {
  std::string name;
  std::string text;
  std::string error;
};

// Found by gtest through argument lookup. It prints just the case name, which keeps the very long
// name and the one with a NUL byte out of the output.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class ParseSafePathRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ParseSafePathRefuses, WithTheErrorNamingTheOffendingText) {
  auto parsed = parse_safe_path(GetParam().text);
  ASSERT_FALSE(parsed);
  // Both error texts come with the same kind.
  EXPECT_EQ(parsed.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(parsed.error().text(), GetParam().error);
}

// A bad component is named alone: "/a/../b" reports "..", and a trailing or doubled slash reports
// an empty name. The verbatim drive path is reported without its prefix. The NUL case gives
// explicit lengths, 6 and 3, because a string built from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSafePathRefuses,
    ::testing::Values(Refusal{"Empty", "", path_error_text("")},
                      Refusal{"Relative", "relative/path", path_error_text("relative/path")},
                      Refusal{"DriveLetter", "C:\\Games", path_error_text("C:\\Games")},
                      Refusal{"VerbatimDrive", "\\\\?\\C:\\Games", path_error_text("C:\\Games")},
                      Refusal{"ParentSegment", "/a/../b", machine_error_text("..")},
                      Refusal{"CurrentSegment", "/a/./b", machine_error_text(".")},
                      Refusal{"TrailingSlash", "/Games/", machine_error_text("")},
                      Refusal{"DoubleSlash", "/Games//Mods", machine_error_text("")},
                      Refusal{"Nul", std::string("/x/a\0b", 6), machine_error_text(std::string("a\0b", 3))},
                      Refusal{"NameLongerThanLinuxHolds", "/x/" + std::string(kMaxMachineNameBytes + 1, 'n'),
                              machine_error_text(std::string(kMaxMachineNameBytes + 1, 'n'))}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The folders a user or a launcher chose hold the names Linux gave them; the program still writes
// none of these names itself.
class ParseSafePathTakes : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(ParseSafePathTakes, ANameLinuxHoldsThatTheProgramWouldNotWrite) {
  const std::string& name = GetParam().second;
  const std::string text = "/home/user/" + name + "/Game";  // the components borrow from it
  auto parsed = parse_safe_path(text);
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(parsed->components, (std::vector<std::string_view>{"home", "user", name, "Game"}));
  EXPECT_TRUE(validate_machine_name(name));
  // The same name that just passed as a machine name must fail here, which shows that the two rule
  // sets differ on it.
  auto written = validate_windows_name(name);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), path_error_text(name));
}

// The first of each pair names the test, since gtest allows no spaces or punctuation there; the
// second is the folder name tried.
INSTANTIATE_TEST_SUITE_P(Names, ParseSafePathTakes,
                         ::testing::Values(std::pair{"Colon", "Dawn of War: Soulstorm"}, std::pair{"QuestionMark", "what?"},
                                           std::pair{"Star", "a*b"}, std::pair{"Less", "a<b"}, std::pair{"Greater", "a>b"},
                                           std::pair{"Pipe", "a|b"}, std::pair{"Quote", "say \"hi\""},
                                           std::pair{"TrailingDot", "name."}, std::pair{"TrailingSpace", "name "},
                                           std::pair{"Backslash", "a\\b"}, std::pair{"Tab", "tab\there"},
                                           std::pair{"ReservedNameWithExtension", "aux.txt"},
                                           std::pair{"MixedCaseComPort", "Com1"},
                                           std::pair{"ConsoleOutputWithExtension", "conout$.dat"},
                                           std::pair{"PrinterPortSuperscriptDigit", "LPT\u00B3"}, std::pair{"Dots", "..."}),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(ValidateMachineName, TakesTheLongestNameLinuxHolds) {
  EXPECT_TRUE(validate_machine_name(std::string(kMaxMachineNameBytes, 'a')));
  EXPECT_FALSE(validate_machine_name(std::string(kMaxMachineNameBytes + 1, 'a')));
  // Counted in bytes, as the kernel counts: 85 three-byte characters fit, 86 do not.
  std::string han;
  // Each character takes three bytes in UTF-8, so 85 make 255 bytes and 86 make 258.
  for (int i = 0; i < 85; ++i) han += "\u540D";
  EXPECT_TRUE(validate_machine_name(han));
  EXPECT_FALSE(validate_machine_name(han + "\u540D"));
}

TEST(ValidateWindowsName, AcceptsNamesThatOnlyLookReserved) {
  // A device name counts only as a whole: "COM10" has a digit too many, "console" goes on after
  // "con", and ".con" has nothing before its dot.
  for (const char* name :
       {"COM10", "Auxiliary", "CONX", "console", ".con", "COM0", " leading space", "名字.txt", "file.tar.gz"}) {
    EXPECT_TRUE(validate_windows_name(name)) << name;
  }
  // Case does not matter, and neither does what follows the first dot: "com1.tar.gz" is judged as
  // "com1", and "NUL .log" as "NUL" despite the space.
  for (const char* name : {"con", "Con.txt", "NUL .log", "com1.tar.gz", "CLOCK$", "conin$"}) {
    auto refused = validate_windows_name(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), path_error_text(name));
  }
}

TEST(ValidateWindowsName, CountsLengthInUtf16Units) {
  EXPECT_TRUE(validate_windows_name(std::string(kMaxNameUtf16Units, 'a')));
  EXPECT_FALSE(validate_windows_name(std::string(kMaxNameUtf16Units + 1, 'a')));
  std::string astral;
  // Each of these characters takes two UTF-16 units. With an odd limit such as 255 the loop adds
  // 128 of them, which is 256 units, one too many, although the count of characters is far below
  // the limit.
  for (std::size_t i = 0; i < (kMaxNameUtf16Units + 1) / 2; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_FALSE(validate_windows_name(astral));
}

TEST(ParseSafePath, AcceptsAtMost256Components) {
  std::string text;
  for (std::size_t i = 0; i < kMaxPathComponents; ++i) text += "/d";
  EXPECT_TRUE(parse_safe_path(text));
  const std::string longer = text + "/d";
  auto refused = parse_safe_path(longer);
  ASSERT_FALSE(refused);
  // No single component is at fault, so the error names the whole path.
  EXPECT_EQ(refused.error().text(), path_error_text(longer));
}

TEST(ValidateChildName, SplitsAtEitherSeparator) {
  // The split is at the last separator of either kind. The parent is returned as written, with its
  // backslash kept.
  auto nested = validate_child_name("sub\\dir/file.txt");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->parent, "sub\\dir");
  EXPECT_EQ(nested->name, "file.txt");
  auto single = validate_child_name("file.txt");
  ASSERT_TRUE(single);
  // A bare name gives an empty parent and is no error.
  EXPECT_EQ(single->parent, "");
  EXPECT_EQ(single->name, "file.txt");
  // In turn: an empty text, an empty middle part, an empty last name, a parent segment, and a
  // reserved name below a valid folder.
  for (const char* bad : {"", "sub//file", "sub/", "../file", "sub/aux"}) {
    EXPECT_FALSE(validate_child_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlm::safe_fs
