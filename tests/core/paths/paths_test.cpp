/*
 * Tests the path rules in two groups. The first works on text alone: display form, safe and
 * reserved names, relative entries, comparison and normalising by component. The second asks the
 * disk, using a TempDir with real folders, files and links: absolutize_path resolves what exists
 * and keeps the missing tail, and require_path_within_roots judges the resolved path against the
 * allowed roots. Expected paths there are mostly built from fs::canonical, because the temporary
 * folder may itself lie behind a link.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::paths {
namespace {

namespace fs = std::filesystem;

// The case table is shared with the front end's displayPath, so both show a path alike.
TEST(ValidateWindowsPathText, DropsTheVerbatimPrefixOnlyWhenSafe) {
  std::ifstream file(std::string(VLM_FIXTURES_DIR) + "/paths/display_path_cases.json");
  const auto cases = nlohmann::json::parse(file);
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string in = c.at("path");
    EXPECT_EQ(validate_windows_path_text(std::string_view(in)), c.at("display").get<std::string>()) << c.at("name");
    EXPECT_EQ(display_path(in), c.at("display").get<std::string>()) << c.at("name");
  }
  // Not UTF-8: left as it is (JSON cannot carry this case).
  EXPECT_EQ(validate_windows_path_text(std::string_view("\\\\?\\C:\\a\\\xff")), "\\\\?\\C:\\a\\\xff");
}

TEST(SafeComponentText, Table) {
  // A backslash counts as safe within one component here, although validate_relative_path_text
  // splits at it. U+0085 is a control character beyond ASCII, so a check of the ASCII controls
  // alone would miss it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"inner space", true}, {"back\\slash", true}, {"名字", true},
      {"name.", false},      {"name ", false},      {"", false},
      {"what?", false},      {"tab\there", false},  {"next\u0085line", false},
      {"a:b", false},        {"a/b", false},        {"a<b", false},
      {"a|b", false},        {"a*b", false},        {"a\"b", false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(is_safe_path_component_text(text), safe) << text;
}

TEST(ReservedDeviceName, Table) {
  // What counts is the part before the first dot, without trailing spaces and regardless of case:
  // "Con .tar.gz" comes down to "con". A superscript two is taken as a digit, and the dotless i of
  // the last row as an i.
  for (const char* reserved : {"con", "CON.txt", "Con .tar.gz", "lpt9.log", "COM\u00B2", "conout$.x", "clock$", "aux.txt",
                               "nul", "PRN", "conin$", "CONOUT$ .dat", "con\u0131n$"}) {
    EXPECT_TRUE(is_reserved_device_name(reserved)) << reserved;
  }
  // Near misses: 0 and 10 are not device numbers, so com0 and lpt10 are free, and ".con" has
  // nothing before its dot.
  for (const char* free :
       {"con1", "com0", "lpt10", "console", ".con", "co", "lpt0", "com\u00B4", "conout$$", "CLOCK$$.txt"}) {
    EXPECT_FALSE(is_reserved_device_name(free)) << free;
  }
}

TEST(ValidateRelativePathText, NormalisesAcceptedEntries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(mods\a.pak)", "mods/a.pak"},
      {"./x//y/", "x/y"},
      {"~mods/x", "~mods/x"},
      {R"(~MODS\x)", "~MODS/x"},
  };
  for (const auto& [in, out] : cases) {
    // With an empty base the result is the entry itself in normal form: "./x//y/" loses the dot,
    // the empty part and the end slash and becomes x/y.
    auto r = validate_relative_path_text({}, in);
    ASSERT_TRUE(r) << in << ": " << r.error().display();
    EXPECT_EQ(r->generic_string(), out);
  }
  EXPECT_EQ(validate_relative_path_text("/lib/x", "a/b").value(), fs::path("/lib/x/a/b"));
}

TEST(ValidateRelativePathText, RefusesWithTheGivenText) {
  // The message tells which rule refused the entry. "a:b" has its colon in second place and counts
  // as a drive, "dir/a:b" as an unsafe name; "a/../b" is refused although it would stay inside the
  // base; "." has no component left.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/x", "绝对路径条目: ~/x"},
      {"~foo/x", "绝对路径条目: ~foo/x"},
      {R"(\a)", R"(绝对路径条目: \a)"},
      {"/etc/passwd", "绝对路径条目: /etc/passwd"},
      {"c:a", "盘符路径条目: c:a"},
      {"a/../b", "路径穿越条目: a/../b"},
      {R"(a\..\..\b)", R"(路径穿越条目: a\..\..\b)"},
      {"a/nul.txt", "设备名称条目: a/nul.txt"},
      {"a/aux.txt", "设备名称条目: a/aux.txt"},
      {"a/b ", "不安全的条目名: a/b "},
      {"a:b", "盘符路径条目: a:b"},
      {"dir/a:b", "不安全的条目名: dir/a:b"},
      {"name.", "不安全的条目名: name."},
      {".", "无效条目: ."},
      {"./", "无效条目: ./"},
      {"", "空的归档条目名"},
  };
  for (const auto& [in, message] : cases) {
    auto r = validate_relative_path_text("/base", in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsafeArchive) << in;
    EXPECT_EQ(r.error().text(), message) << in;
  }
}

TEST(PathStartsWithComponents, Table) {
  EXPECT_TRUE(path_starts_with_components("/Games", "/games/Mod"));
  EXPECT_TRUE(path_starts_with_components("/Games", "/Games"));
  EXPECT_TRUE(path_starts_with_components("/Games/", "/Games/x"));
  // A bare text prefix is not enough: GamesX is another component than Games.
  EXPECT_FALSE(path_starts_with_components("/Games", "/GamesX"));
  EXPECT_FALSE(path_starts_with_components("/Games", "/"));
  EXPECT_TRUE(path_starts_with_components("", "/anything"));
  EXPECT_FALSE(path_starts_with_components("Games", "/Games/x"));  // relative and absolute differ
}

TEST(NormalizePathComponents, Table) {
  // In "a/../../b" the first ".." takes away a, and the second has nothing to take and stays. At
  // the root it vanishes instead, so "/.." is "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/../b", "/b"}, {"/..", "/"}, {"/a/./b/../c", "/a/c"}, {"a/../../b", "../b"}, {"../../a", "../../a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_components(in).generic_string(), out) << in;
}

TEST(AbsolutizePath, ResolvesExistingPartsAndKeepsTheMissingTail) {
  vlm::testing::TempDir tmp;
  fs::create_directories(tmp / "Real");
  fs::create_symlink(tmp / "Real", tmp / "link");
  vlm::testing::write_file(tmp / "file", "x");
  const fs::path real = fs::canonical(tmp / "Real");

  EXPECT_EQ(absolutize_path(tmp / "Real").value(), real);
  EXPECT_EQ(absolutize_path(tmp / "Real" / "new" / "deeper").value(), real / "new" / "deeper");
  EXPECT_EQ(absolutize_path(tmp / "link" / "new").value(), real / "new");
  // The ".." takes away the missing new before it, so other ends up directly below real.
  EXPECT_EQ(absolutize_path(tmp / "Real" / "new" / ".." / "other").value(), real / "other");

  // A missing tail may follow a folder but not a file, and the error names the file by its
  // resolved path.
  auto through_file = absolutize_path(tmp / "file" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().text(), fs::canonical(tmp / "file").string() + " 不是目录");

  // The current folder belongs to the whole process, so it is put back before the TempDir is
  // removed and before later tests run.
  const auto saved = fs::current_path();
  fs::current_path(real);
  EXPECT_EQ(absolutize_path("rel/x").value(), real / "rel" / "x");
  fs::current_path(saved);
}

TEST(AbsolutizePath, UnderFolderWayReuseTheLastNameIsStillResolvedEveryTime) {
  vlm::testing::TempDir tmp;
  fs::create_directories(tmp / "Real" / "inside");
  fs::create_directories(tmp / "Elsewhere");
  const fs::path real = fs::canonical(tmp / "Real");
  const fs::path elsewhere = fs::canonical(tmp / "Elsewhere");
  // No call below names it, so it takes effect just by being alive until the end of the test.
  const FolderWayReuse reuse;
  EXPECT_EQ(absolutize_path(real / "inside" / "missing").value(), real / "inside" / "missing");
  // A name seen missing a moment ago that is now a link is resolved, as is a folder not yet seen.
  fs::create_symlink(elsewhere, real / "inside" / "missing");
  EXPECT_EQ(absolutize_path(real / "inside" / "missing").value(), elsewhere);
  fs::create_symlink(elsewhere, real / "link");
  EXPECT_EQ(absolutize_path(real / "link" / "new").value(), elsewhere / "new");
  // Below a folder already found, a missing name is kept as written.
  EXPECT_EQ(absolutize_path(real / "inside" / "other").value(), real / "inside" / "other");
}

// The system calls stop at a NUL byte: "five\0.txt" would read "five". Every such text is refused
// before the disk is asked, whether or not the part before the NUL exists, naming the component.
TEST(AbsolutizePath, RefusesATextHoldingANulByteNamingItsComponent) {
  using namespace std::string_literals;
  vlm::testing::TempDir tmp;
  vlm::testing::write_file(tmp / "five", "not this one");
  fs::create_directories(tmp / "t");
  // The s suffix keeps the bytes after the NUL, which a plain literal would lose. The expected
  // component ends at the next slash, so the row with "/inner" expects the same name as the row
  // without it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(tmp / "five").string() + "\0.txt"s, "five\0.txt"s},
      {(tmp / "t").string() + "\0x"s, "t\0x"s},
      {(tmp / "t").string() + "\0x/inner"s, "t\0x"s},
      {(tmp / "absent").string() + "\0"s, "absent\0"s},
      {"rel\0/x"s, "rel\0"s},
  };
  for (const auto& [text, component] : cases) {
    auto refused = absolutize_path(fs::path(text));
    ASSERT_FALSE(refused) << refused->string();
    EXPECT_EQ(refused.error(), AppError::denied("无效或不安全的 Windows 路径: " + component));
  }
}

}  // namespace
}  // namespace vlm::paths

namespace vlm::paths {
namespace {

TEST(RequirePathWithinRoots, ComparesWholeComponentsAndNamesEveryRoot) {
  vlm::testing::TempDir dir;
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "Games" / "A");
  std::filesystem::create_directories(base / "Games" / "AB");
  // A is a text prefix of AB, so with the first root alone a comparison of characters would accept
  // Games/AB/x.
  const std::vector<std::filesystem::path> roots{base / "Games" / "A", base / "Games" / "AB"};
  auto inside = require_path_within_roots(base / "Games" / "AB" / "x", roots);
  ASSERT_TRUE(inside) << inside.error().debug();
  EXPECT_EQ(*inside, base / "Games" / "AB" / "x");
  auto only_first = require_path_within_roots(base / "Games" / "AB" / "x", {roots[0]});
  ASSERT_FALSE(only_first);
  EXPECT_EQ(only_first.error(), AppError::path_escape(display_path(base / "Games" / "AB" / "x") + " 不在允许的目录内 (" +
                                                      display_path(roots[0]) + ")"));
  // A link inside a root that points elsewhere resolves to where it points.
  std::filesystem::create_directory_symlink(base, base / "Games" / "A" / "up");
  // up leads to base, so up/y resolves to base/y, which lies in neither root though its text
  // begins with one.
  EXPECT_EQ(require_path_within_roots(base / "Games" / "A" / "up" / "y", roots).error().kind(), ErrorKind::PathEscape);
}

// Only a canonical absolute text that reaches a directory through no link passes; everything else
// is left to the full resolution.
TEST(LinkFreeCanonicalDirectory, Table) {
  testing::TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "Real" / "Inner");
  fs::create_directory_symlink(base / "Real", base / "Link");
  testing::write_file(base / "Real" / "file.txt", "x");
  const std::string b = base.string();
  struct Case {
    std::string path;
    bool expected;
  };
  // The root may end in a slash but "/Real/" may not. The last row gives its length, 7, so that
  // the NUL and the x stay in the text.
  for (const auto& c :
       {Case{"/", true}, Case{b, true}, Case{b + "/Real/Inner", true}, Case{b + "/Real/", false}, Case{b + "//Real", false},
        Case{b + "/./Real", false}, Case{b + "/Real/../Real", false}, Case{"Real", false}, Case{"", false},
        Case{b + "/Link", false}, Case{b + "/Link/Inner", false}, Case{b + "/Real/file.txt", false},
        Case{b + "/Missing", false}, Case{b + std::string("/Real\0x", 7), false}}) {
    EXPECT_EQ(is_link_free_canonical_directory(c.path), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace vlm::paths
