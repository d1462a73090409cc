// The publication archive read back by the system's unzip: its size, its stability, its entries'
// time stamps and texts, and the refusal of records that do not fit their texts.
#include "games/plugin_publish/archive.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "publish_fixture.hpp"

namespace vlm::plugin_publish::testing {
namespace {

using vlm::testing::TempDir;
using vlm::testing::write_file;

// Reads four bytes as a little-endian number, the byte order of ZIP fields, starting from the
// highest. The bytes 50 4B 03 04 give 0x04034B50. The cast keeps bytes above 0x7F from being
// sign-extended into the upper bits. The caller must make sure that four bytes exist at the
// position.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(WritePublicationArchive, HoldsBothTextsUnchangedAt1980AndRebuildsIdentically) {
  const auto files = files_of(demo_adapter(), "---\nname: demo-game\ndescription: ü\n---\n");
  auto archive = write_publication_archive(files);
  ASSERT_TRUE(archive) << archive.error().debug();
  // The overhead can be a constant because the texts are stored uncompressed and the two entry
  // names are fixed.
  EXPECT_EQ(archive->size(), files[0].text.size() + files[1].text.size() + kArchiveOverheadBytes);
  auto again = write_publication_archive(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *archive);

  TempDir dir;
  const fs::path zip = dir.path() / "demo-game-1.0.0.zip";
  write_file(zip, *archive);
  // Starts at a failing value, so a status that was never filled in cannot pass for success.
  int status = -1;
  const std::string listing = command_output("unzip -l '" + zip.string() + "'", &status);
  ASSERT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find(std::to_string(files[0].size) + "  1980-01-01 00:00   adapter.json"), std::string::npos) << listing;
  EXPECT_NE(listing.find(std::to_string(files[1].size) + "  1980-01-01 00:00   SKILL.md"), std::string::npos) << listing;
  EXPECT_LT(listing.find("adapter.json"), listing.find("SKILL.md"));
  EXPECT_EQ(command_output("unzip -p '" + zip.string() + "' adapter.json"), files[0].text);
  EXPECT_EQ(command_output("unzip -p '" + zip.string() + "' SKILL.md"), files[1].text);
  // The central directory records a Unix regular file of mode 0644 made by version 1.0.
  const std::size_t central = u32_at(*archive, archive->size() - 6);
  EXPECT_EQ(u32_at(*archive, central), 0x02014B50u);
  // The low byte 0x0A is 10, meaning version 1.0, and the high byte 3 means Unix.
  EXPECT_EQ(u32_at(*archive, central + 4) & 0xFFFF, 0x030Au);
  // The upper half holds the Unix mode: 0x81A4 is octal 100644, a regular file with permissions
  // 0644.
  EXPECT_EQ(u32_at(*archive, central + 38), 0x81A40000u);
}

TEST(WritePublicationArchive, AnEmptySkillIsAnEntryOfNoBytesWithCrcZero) {
  auto archive = write_publication_archive(files_of(demo_adapter(), ""));
  ASSERT_TRUE(archive) << archive.error().debug();
  // The second entry starts after the first one's 30-byte local header, its 12-byte name
  // adapter.json and its uncompressed text.
  const std::size_t skill_header = 30 + 12 + demo_adapter().size();
  EXPECT_EQ(u32_at(*archive, skill_header), 0x04034B50u);
  EXPECT_EQ(u32_at(*archive, skill_header + 14), 0u);  // CRC-32
  EXPECT_EQ(u32_at(*archive, skill_header + 18), 0u);  // compressed size
  EXPECT_EQ(archive->size(), demo_adapter().size() + kArchiveOverheadBytes);
}

struct RefusedFiles {
  std::string name;
  records::PublicationFiles files;
};

// Builds each case from a valid pair with one thing wrong, so the refusal can be traced to that
// one change. The texts themselves stay readable and of ordinary length.
std::vector<RefusedFiles> refused_files() {
  const auto good = files_of(demo_adapter(), demo_skill());
  std::vector<RefusedFiles> cases;
  cases.push_back({"SkillBeforeAdapter", {good[1], good[0]}});
  auto other_text = good;
  // A well-formed digest, but of another text, so checking its form alone would not catch it.
  other_text[1].sha256 = adapters::make_publication_file("SKILL.md", "other").sha256;
  cases.push_back({"DigestOfOtherText", other_text});
  auto characters = files_of(demo_adapter(), "é");
  characters[1].size = 1;  // one character, two bytes
  cases.push_back({"SizeInCharacters", characters});
  auto renamed = good;
  renamed[0].name = "Adapter.json";
  cases.push_back({"NameInOtherCase", renamed});
  return cases;
}

class RefusesRecords : public ::testing::TestWithParam<RefusedFiles> {};

TEST_P(RefusesRecords, ThatDoNotFitTheirTexts) {
  auto archive = write_publication_archive(GetParam().files);
  // Stops if an archive was built, since there would be no error to read.
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), AppError::invalid("Publication file name, size or digest is invalid"));
}

INSTANTIATE_TEST_SUITE_P(WritePublicationArchive, RefusesRecords, ::testing::ValuesIn(refused_files()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::plugin_publish::testing
