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
  EXPECT_EQ(parsed->components, (std::vector<std::string_view>{"home", "user", "Games", "Mod 1"}));
  auto root = parse_safe_path("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->components.empty());
}

struct Refusal {
  std::string name;
  std::string text;
  std::string named;  // the text the error names
};

class ParseSafePathRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ParseSafePathRefuses, WithThePathErrorNamingTheOffendingText) {
  auto parsed = parse_safe_path(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), ErrorKind::Denied);
  EXPECT_EQ(parsed.error().text(), path_error_text(GetParam().named));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSafePathRefuses,
    ::testing::Values(Refusal{"Empty", "", ""}, Refusal{"Relative", "relative/path", "relative/path"},
                      Refusal{"DriveLetter", "C:\\Games", "C:\\Games"},
                      Refusal{"VerbatimDrive", "\\\\?\\C:\\Games", "C:\\Games"},
                      Refusal{"ReservedNameWithExtension", "/logs/aux.txt", "aux.txt"}, Refusal{"Colon", "/x/a:b", "a:b"},
                      Refusal{"TrailingDot", "/x/name.", "name."}, Refusal{"TrailingSpace", "/x/name ", "name "},
                      Refusal{"ParentSegment", "/a/../b", ".."}, Refusal{"CurrentSegment", "/a/./b", "."},
                      Refusal{"TrailingSlash", "/Games/", ""}, Refusal{"DoubleSlash", "/Games//Mods", ""},
                      Refusal{"MixedCaseComPort", "/x/Com1", "Com1"},
                      Refusal{"ConsoleOutputWithExtension", "/x/conout$.dat", "conout$.dat"},
                      Refusal{"PrinterPortSuperscriptDigit", "/x/LPT\u00B3", "LPT\u00B3"},
                      Refusal{"Backslash", "/x/a\\b", "a\\b"}, Refusal{"QuestionMark", "/x/what?", "what?"},
                      Refusal{"Tab", "/x/tab\there", "tab\there"}, Refusal{"Pipe", "/x/a|b", "a|b"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(ValidateWindowsName, AcceptsNamesThatOnlyLookReserved) {
  for (const char* name :
       {"COM10", "Auxiliary", "CONX", "console", ".con", "COM0", " leading space", "名字.txt", "file.tar.gz"}) {
    EXPECT_TRUE(validate_windows_name(name)) << name;
  }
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
  EXPECT_EQ(refused.error().text(), path_error_text(longer));
}

TEST(ValidateChildName, SplitsAtEitherSeparator) {
  auto nested = validate_child_name("sub\\dir/file.txt");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->parent, "sub\\dir");
  EXPECT_EQ(nested->name, "file.txt");
  auto single = validate_child_name("file.txt");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->parent, "");
  EXPECT_EQ(single->name, "file.txt");
  for (const char* bad : {"", "sub//file", "sub/", "../file", "sub/aux"}) {
    EXPECT_FALSE(validate_child_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlm::safe_fs
