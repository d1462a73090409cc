// The whole-package check, the bounded read of package files, and the stored-manifest comparison.
#include "games/adapters/package.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "games/adapters/detail/text_read.hpp"

namespace vlm::adapters::testing {
namespace {

using vlm::testing::read_file;
using vlm::testing::TempDir;
using vlm::testing::write_file;

const std::filesystem::path kDemo = std::filesystem::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

// Read anew on each call, so a test can change its copy without affecting another.
std::string demo_adapter() { return read_file(kDemo / "adapter.json"); }
std::string demo_skill() { return read_file(kDemo / "SKILL.md"); }

TEST(LoadAdapterPackage, AcceptsTheDemoPackage) {
  auto package = load_adapter_package("demo-game", demo_adapter(), demo_skill());
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->adapter.slug, "demo-game");
  EXPECT_EQ(package->adapter.version, "1.0.0");
  EXPECT_EQ(package->skill_name, "demo-game");
  EXPECT_EQ(package->skill_description, "How mods for Demo Game are laid out and installed.");
  // The Markdown is kept whole, front matter included, although name and description have been
  // taken out of it.
  EXPECT_EQ(package->skill_markdown, demo_skill());
}

// Empty members mean "as in the demo package": a null change_adapter leaves the manifest alone and
// an empty skill stands for the demo's text. An empty message means that only the kind is
// compared.
struct PackageCase {
  std::string name;
  std::string folder;
  std::function<void(nlohmann::json&)> change_adapter;
  std::string skill;
  ErrorKind kind;
  std::string message;
};

class PackageRefusal : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageRefusal, GivesTheFirstRefusal) {
  const PackageCase& c = GetParam();
  // Parsing and dumping changes spacing and key order even when no change is made; the check must
  // not depend on either.
  nlohmann::json adapter = nlohmann::json::parse(demo_adapter());
  if (c.change_adapter) c.change_adapter(adapter);
  auto package = load_adapter_package(c.folder, adapter.dump(), c.skill.empty() ? demo_skill() : c.skill);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().kind(), c.kind);
  // The UnknownKey case leaves the wording open, so that a differently phrased JSON error does not
  // break the test.
  if (!c.message.empty()) {
    EXPECT_EQ(package.error().text(), c.message);
  }
}

// BadFolderSlug has two faults, since "Demo-Game" is malformed and also differs from the
// manifest's slug; its message shows that the form of the slug is checked first. "1.0" fails
// because SemVer wants three numbers. In SkillOfAnotherName the description "d" is within 1 to
// 1024 characters, so the name is what is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageRefusal,
    ::testing::Values(
        PackageCase{"BadFolderSlug", "Demo-Game", nullptr, "", ErrorKind::Invalid, "无效或保留的适配包 slug: Demo-Game"},
        PackageCase{"UnknownKey", "demo-game", [](nlohmann::json& a) { a["extra"] = 1; }, "", ErrorKind::Json, ""},
        PackageCase{"FailedManifestRule", "demo-game", [](nlohmann::json& a) { a["version"] = "1.0"; }, "",
                    ErrorKind::Invalid, "适配包版本必须符合 SemVer: 1.0"},
        PackageCase{"FolderDiffersFromSlug", "other-game", nullptr, "", ErrorKind::Invalid, "adapter slug 与目录不一致"},
        PackageCase{"SkillOfAnotherName", "demo-game", nullptr, "---\nname: other-game\ndescription: d\n---\nBody\n",
                    ErrorKind::Invalid, "SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadAdapterTextFile, ReadsAFileOfExactlyTheLimit) {
  TempDir dir;
  // Five bytes against a limit of 5: the limit itself is still allowed.
  write_file(dir / "SKILL.md", "12345");
  auto text = read_adapter_text_file((dir / "SKILL.md").string(), 5);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "12345");
}

TEST(ReadAdapterTextFile, RefusesAFileOverTheLimit) {
  TempDir dir;
  // One byte more than the limit. The file is refused as a whole and not cut down to five bytes.
  write_file(dir / "SKILL.md", "123456");
  auto text = read_adapter_text_file((dir / "SKILL.md").string(), 5);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(text.error().text(), "文本文件超过读取上限");
}

TEST(ReadAdapterTextFile, RefusesAFileThatGrowsDuringTheRead) {
  TempDir dir;
  const auto path = dir / "adapter.json";
  write_file(path, "{\"a\":1}");
  // The callback runs in the middle of the read and appends five bytes to a file of seven. The
  // temporary stream is destroyed at the end of its statement, so the bytes are in the file before
  // the read goes on. Without a limit, the growth alone can cause the refusal.
  auto text = detail::read_text_file_checked(path.string(), std::nullopt,
                                             [&] { std::ofstream(path, std::ios::app) << " more"; });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(text.error().text(), "文本文件在读取期间改变");
}

TEST(ReadAdapterTextFile, RefusesASymbolicLinkAndBytesThatAreNotUtf8) {
  TempDir dir;
  write_file(dir / "real.md", "text");
  // The target is plain, readable text, so the refusal can be due only to the link.
  std::filesystem::create_symlink(dir / "real.md", dir / "SKILL.md");
  EXPECT_FALSE(read_adapter_text_file((dir / "SKILL.md").string(), std::nullopt));

  // The length is given explicitly, and neither 0xFF nor 0xFE can occur anywhere in valid UTF-8.
  write_file(dir / "bad.md", std::string("\xff\xfe", 2));
  auto bad = read_adapter_text_file((dir / "bad.md").string(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
}

TEST(ParseAdapterJson, ComparesValuesNotSpelling) {
  auto adapter = records::read_game_adapter(demo_adapter());
  ASSERT_TRUE(adapter);
  nlohmann::json value = nlohmann::json::parse(demo_adapter());
  EXPECT_EQ(parse_adapter_json(value.dump(), *adapter), true);  // other spacing, sorted keys
  // No stored manifest counts as different and is not an error; broken JSON further down is an
  // error and not merely "different".
  EXPECT_EQ(parse_adapter_json(std::nullopt, *adapter), false);
  value["name"] = "Another name";
  EXPECT_EQ(parse_adapter_json(value.dump(), *adapter), false);
  auto broken = parse_adapter_json(std::string("{"), *adapter);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

TEST(ValidatePublicationCoverUrl, TakesAPublicAddressOnly) {
  auto adapter = records::read_game_adapter(demo_adapter());
  ASSERT_TRUE(adapter);
  auto cover = validate_publication_cover_url(*adapter);
  ASSERT_TRUE(cover);
  EXPECT_EQ(*cover, "https://images.example.org/demo-game/cover.png");
  // An HTTPS address on the same host as the accepted one, but with a port of its own, which is
  // enough to refuse it.
  adapter->cover_url = "https://images.example.org:8443/cover.png";
  auto refused = validate_publication_cover_url(*adapter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址");
  // A manifest without a cover is acceptable. The result has two layers: the outer one says that
  // the check passed, the inner optional that there is no address.
  adapter->cover_url.reset();
  auto none = validate_publication_cover_url(*adapter);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(MakePublicationFile, CarriesByteLengthAndDigest) {
  auto file = make_publication_file("SKILL.md", "演示");
  EXPECT_EQ(file.name, "SKILL.md");
  // Two characters of three UTF-8 bytes each give 2 * 3 = 6, so the size counts bytes and not
  // characters.
  EXPECT_EQ(file.size, 6u);
  EXPECT_EQ(file.sha256, util::hex_encode(util::sha256("演示")));
  EXPECT_EQ(file.text, "演示");
}

}  // namespace
}  // namespace vlm::adapters::testing
