/*
 * Checks the rules that decide which web addresses and file names may be used for a download. An
 * address is checked for form, host and port, a file name for its shape and extension, and the
 * leading bytes of a file against the archive kind. Separate cases tell project pages from direct
 * download links. Most rules are shown by pairs of inputs that differ in one detail, one accepted
 * and one refused.
 */
#include "web/sources/web_links.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlm::sources {
namespace {

TEST(ValidateWebDownloadUrl, LengthAndCleanTextLimits) {
  const std::string base = "https://files.example.com/";
  // The base has 26 characters, so 8166 are added to reach exactly 8192, the longest address
  // accepted.
  const std::string exact = base + std::string(8192 - base.size(), 'a');
  EXPECT_TRUE(validate_web_download_url(exact));
  const auto longer = validate_web_download_url(exact + "a");
  EXPECT_EQ(longer.error(), AppError::invalid("网页下载地址格式无效或过长"));
  // URL parsers commonly trim a leading blank and read a backslash as a slash, so these two must
  // be refused on the raw text, before parsing can hide them.
  EXPECT_EQ(validate_web_download_url(" https://files.example.com/a.zip").error().text(), "网页下载地址格式无效或过长");
  EXPECT_EQ(validate_web_download_url("https://files.example.com\\a.zip").error().text(), "网页下载地址格式无效或过长");
  // The source URL check's own refusals come back unchanged.
  EXPECT_EQ(validate_web_download_url("https://10.0.0.1/a.zip").error(), AppError::denied("拒绝非公网下载地址"));
}

// Writing out :443 is the same as leaving the port away; another port is Denied rather than
// Invalid.
TEST(ValidateWebDownloadUrl, OnlyTheStandardPort) {
  EXPECT_TRUE(validate_web_download_url("https://files.example.com:443/a.zip"));
  EXPECT_EQ(validate_web_download_url("https://files.example.com:8443/a.zip").error(),
            AppError::denied("网页归档只允许标准 HTTPS 端口"));
}

// An empty kind means the name must be refused.
struct NameCase {
  const char* name;
  std::string file;
  std::optional<WebArchiveKind> kind;
};

class ArchiveFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ArchiveFileName, KindOrRefusal) {
  auto got = check_web_archive_file_name(GetParam().file);
  if (GetParam().kind) {
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, *GetParam().kind);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AppError::unsupported("网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"));
  }
}

// Case is ignored and the end of the name decides, so mod.zip.exe is no archive. A jar counts as
// Zip, and gz or tar alone is not enough for TarGz.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveFileName,
    ::testing::Values(NameCase{"upper_zip", "Mod.ZIP", WebArchiveKind::Zip}, NameCase{"jar", "m.jar", WebArchiveKind::Zip},
                      NameCase{"mixed_tar_gz", "pack.Tar.Gz", WebArchiveKind::TarGz},
                      NameCase{"tgz", "x.tgz", WebArchiveKind::TarGz},
                      NameCase{"upper_7z", "mod.7Z", WebArchiveKind::SevenZip},
                      NameCase{"rar", "a.rar", WebArchiveKind::Rar}, NameCase{"bare_gz", "mod.gz", std::nullopt},
                      NameCase{"bare_tar", "mod.tar", std::nullopt}, NameCase{"zip_exe", "mod.zip.exe", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveFileName, RefusesUnsafeNamesAndDirectionControls) {
  EXPECT_EQ(check_web_archive_file_name("../a.zip").error(), AppError::invalid("网页归档文件名不是安全的单个文件名"));
  // CON is a reserved device name on Windows, even with an extension.
  EXPECT_EQ(check_web_archive_file_name("CON.zip").error(), AppError::invalid("网页归档文件名不是安全的单个文件名"));
  // The three bytes are U+202E in UTF-8, which reverses the display of the text after it. The hex
  // escape ends at p because p is no hex digit; a letter from a to f there would be read as part
  // of it.
  EXPECT_EQ(check_web_archive_file_name("evil\xE2\x80\xAEpiz.zip").error(),
            AppError::invalid("网页归档文件名包含方向控制字符"));
}

// The limit is 180 characters, and an empty name or a leading dot is refused as well.
TEST(DownloadFileName, SinglePlainNamesOnly) {
  EXPECT_TRUE(check_download_file_name("mod-1.2.zip"));
  EXPECT_TRUE(check_download_file_name(std::string(180, 'a')));
  for (const std::string& bad :
       {std::string(), std::string(181, 'a'), std::string("a/b"), std::string("a\\b"), std::string(".hidden")}) {
    EXPECT_EQ(check_download_file_name(bad).error(), AppError::invalid(std::string(kDownloadFileNameText))) << bad;
  }
  // A Windows name rule: the file layer's own error.
  EXPECT_EQ(check_download_file_name("a?.zip").error().kind(), ErrorKind::Denied);
}

// The answer is true unless the extension is on a known list, so a name with no extension counts
// as possibly executable. A jar does too, although it passes as a Zip archive above.
TEST(MayContainExecutableCode, OnlyKnownArchiveExtensionsAreSafe) {
  EXPECT_TRUE(may_contain_executable_code("mod"));
  EXPECT_TRUE(may_contain_executable_code("mod.jar"));
  EXPECT_TRUE(may_contain_executable_code("mod.dll"));
  EXPECT_FALSE(may_contain_executable_code("mod.ZIP"));
  EXPECT_FALSE(may_contain_executable_code("mod.tar.xz"));
}

TEST(ArchiveMagic, LeadingBytesPerKind) {
  using B = std::vector<std::uint8_t>;
  EXPECT_TRUE(matches_archive_magic(WebArchiveKind::Zip, B{0x50, 0x4B, 0x05, 0x06}));
  // Three matching bytes are too few for Zip.
  EXPECT_FALSE(matches_archive_magic(WebArchiveKind::Zip, B{0x50, 0x4B, 0x03}));
  EXPECT_TRUE(matches_archive_magic(WebArchiveKind::Rar, B{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}));
  // With 0x01 as the seventh byte an eighth, 0x00, is required, as the next line shows; with 0x00
  // there, seven bytes are enough.
  EXPECT_FALSE(matches_archive_magic(WebArchiveKind::Rar, B{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01}));
  EXPECT_TRUE(matches_archive_magic(WebArchiveKind::Rar, B{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}));
  EXPECT_TRUE(matches_archive_magic(WebArchiveKind::SevenZip, B{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}));
  EXPECT_TRUE(matches_archive_magic(WebArchiveKind::TarGz, B{0x1F, 0x8B, 0x08}));
  EXPECT_FALSE(matches_archive_magic(WebArchiveKind::TarGz, B{0x1F, 0x8B, 0x07}));
}

struct PageCase {
  const char* name;
  const char* text;
  bool is_page;
};

class ProjectPage : public ::testing::TestWithParam<PageCase> {};

// Only whether a page comes back is compared, not the reason for a refusal.
TEST_P(ProjectPage, TellsPagesFromDownloadLinks) {
  EXPECT_EQ(parse_project_page_url(GetParam().text).has_value(), GetParam().is_page) << GetParam().text;
}

// Path, host and port each can rule a page out. The path is judged after decoding: pack%2Emrpack
// reads as pack.mrpack and counts as a file. The cdn hosts are refused although their paths look
// like pages.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectPage,
    ::testing::Values(PageCase{"plain_page", "https://www.example.com/mods/cool-mod", true},
                      PageCase{"page_with_query", "https://www.example.com/mods?id=3", true},
                      PageCase{"download_segment", "https://www.example.com/mods/3/download", false},
                      PageCase{"upper_zip", "https://www.example.com/files/Mod.ZIP", false},
                      PageCase{"encoded_dot_mrpack", "https://www.example.com/files/pack%2Emrpack", false},
                      PageCase{"release_download", "https://github.com/o/r/releases/download/v1/x", false},
                      PageCase{"cdn_label", "https://cdn-eu.example.com/mods/page", false},
                      PageCase{"cdn_suffix", "https://media.forgecdn.net/files/page", false},
                      PageCase{"github_codeload", "https://codeload.github.com/o/r", false},
                      PageCase{"plain_http", "http://www.example.com/mods", false},
                      PageCase{"explicit_port", "https://www.example.com:8443/mods", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Stricter than the parser above, which accepts this same address with ?id=3. Callers should keep
// the returned text, since the host comes back in lower case.
TEST(ValidateProjectPage, RefusesQueriesAndReturnsTheSerialisedForm) {
  EXPECT_EQ(*validate_project_page_url("https://WWW.Example.com/mods/a"), "https://www.example.com/mods/a");
  EXPECT_EQ(validate_project_page_url("https://www.example.com/mods?id=3").error(),
            AppError::invalid(std::string(kProjectPageText)));
}

}  // namespace
}  // namespace vlm::sources
