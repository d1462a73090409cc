#include <gtest/gtest.h>

#include "core/url/file_url.hpp"
#include "core/url/url.hpp"

namespace vlm::url {
namespace {

struct FileUrlCase {
  const char* name;
  const char* path;
  const char* url;
};

class FileUrlFromPath : public ::testing::TestWithParam<FileUrlCase> {};

TEST_P(FileUrlFromPath, EncodesThePathAndParsesBackAsAFileUrl) {
  const auto url = file_url_from_path(GetParam().path);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, GetParam().url);
  const auto parsed = parse(*url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme(), "file");
  EXPECT_FALSE(parsed->query());
  EXPECT_FALSE(parsed->fragment());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileUrlFromPath,
    ::testing::Values(FileUrlCase{"Plain", "/tmp/vlm-attachment-a1B2c3.docx", "file:///tmp/vlm-attachment-a1B2c3.docx"},
                      FileUrlCase{"Blank", "/tmp/my file.txt", "file:///tmp/my%20file.txt"},
                      FileUrlCase{"PercentHashQuestion", "/tmp/100%#1?.pdf", "file:///tmp/100%25%231%3F.pdf"},
                      FileUrlCase{"NonAscii", "/tmp/文档.docx", "file:///tmp/%E6%96%87%E6%A1%A3.docx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileUrlFromPath, RefusesARelativePath) {
  EXPECT_FALSE(file_url_from_path("tmp/a.txt"));
  EXPECT_FALSE(file_url_from_path(""));
}

}  // namespace
}  // namespace vlm::url
