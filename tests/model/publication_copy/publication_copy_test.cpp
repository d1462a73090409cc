// The publication copy of the demo package: the byte-preserving adapter.json edit, the SKILL.md
// with its new display block, the re-serialised form, the size limits and every refusal.
#include "model/publication_copy/publication_copy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "model/texts/publication_display.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::publication_copy {
namespace {

namespace fs = std::filesystem;

// Builds publication copies from the demo package and compares them with the source, mostly byte
// for byte. The helpers read the fixture, parse it into a package and wrap the same texts as
// publication files, because the builder wants both and refuses when they disagree. Successful
// cases check which bytes change and that copying a copy is stable; the others alter one input and
// expect a particular refusal. Fixture edits go through a helper that reports a missing search
// text, so a changed fixture shows up as a failure.
const fs::path kDemoFixture = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

// Replaces the first match only. If nothing matches, the test is marked failed but goes on with
// the text unchanged, so later mismatches may only be consequences of this one.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The demo adapter as a publisher might keep it: no empty "mcpServers" member.
std::string demo_adapter() {
  // The empty member has to go because its presence makes the builder serialise the JSON anew, and
  // the original layout would then not be preserved.
  return replace_once(vlm::testing::read_file(kDemoFixture / "adapter.json"), "  \"mcpServers\": [],\n", "");
}
std::string demo_skill() { return vlm::testing::read_file(kDemoFixture / "SKILL.md"); }

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one; a package that fails to load is reported and replaced by an empty one.
adapters::AdapterPackage package_of(const std::string& adapter, const std::string& skill) {
  auto package = adapters::load_adapter_package("demo-game", adapter, skill);
  EXPECT_TRUE(package) << package.error().debug();
  return package ? *package : adapters::AdapterPackage{};
}

// The order is part of the contract: the adapter is at index 0 and the skill at index 1, and the
// builder refuses them the other way round.
records::PublicationFiles files_of(const std::string& adapter, const std::string& skill) {
  return {adapters::make_publication_file("adapter.json", adapter), adapters::make_publication_file("SKILL.md", skill)};
}

// The quotes in the title force escaping when it is written into the JSON. The first tag repeats
// the adapter's game name, and the cover repeats the address in its manifest, which the builder
// requires to match exactly.
records::PublicationListing demo_listing() {
  return records::PublicationListing{.title = "Demo Game \"Pak\" adapter",
                                     .summary = "Installs pak mods for Demo Game",
                                     .description = "## Demo Game\n\n- Pak mods\n- Data folder",
                                     .tags = {"Demo Game", "Pak"},
                                     .cover_url = "https://images.example.org/demo-game/cover.png"};
}

// Package and files come from the same two texts, so the comparison between source and parsed
// package passes and a test meets only the refusal it sets up.
Result<records::PublicationFiles> copy_of(const std::string& adapter, const std::string& skill,
                                          const records::PublicationListing& listing = demo_listing(),
                                          std::string_view version = "1.2.0") {
  return build_publication_copy(package_of(adapter, skill), files_of(adapter, skill), listing, version);
}

TEST(BuildPublicationCopy, EditsOnlyTheThreeValuesAndAppendsTheIntroduction) {
  auto copy = copy_of(demo_adapter(), demo_skill());
  ASSERT_TRUE(copy) << copy.error().debug();
  std::string expected = replace_once(demo_adapter(), R"("name": "Demo Game Adapter")",
                                      R"("name": "Demo Game \"Pak\" adapter")");
  expected = replace_once(expected, R"("version": "1.0.0")", R"("version": "1.2.0")");
  // The expected text is the source with two replacements, so any change in spacing or member
  // order elsewhere would fail here.
  EXPECT_EQ((*copy)[0].text, expected);
  EXPECT_EQ((*copy)[0].size, expected.size());
  EXPECT_EQ((*copy)[0].sha256, util::hex_encode(util::sha256(expected)));

  const std::string& skill = (*copy)[1].text;
  // The third edited value is the skill's description, which turns from a plain scalar into a
  // quoted one; the listing's longer description goes into the marked block at the end.
  EXPECT_EQ(skill, replace_once(demo_skill(), "description: How mods for Demo Game are laid out and installed.",
                                R"(description: "Installs pak mods for Demo Game")") +
                       "\n\n<!-- vlm-publication-display:v2 -->\n\n## Demo Game\n\n- Pak mods\n- Data folder\n"
                       "<!-- /vlm-publication-display:v2 -->\n");
  EXPECT_EQ(agent::read_publication_intro_from_skill(skill), demo_listing().description);

  // The copy of a copy replaces the old block rather than stacking a second one.
  auto again = copy_of((*copy)[0].text, skill);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ((*again)[1].text, skill);
}

TEST(BuildPublicationCopy, InsertsAMissingGameNameFirstWithTheSameIndentation) {
  // The game name is the last member of the fixture, so the comma before it is removed too;
  // leaving it would make the JSON invalid.
  const std::string without = replace_once(demo_adapter(), ",\n  \"gameName\": \"Demo Game\"\n}", "\n}");
  auto listing = demo_listing();
  listing.tags = {"Demo Game Adapter", "Pak"};  // without a game name the adapter's name is the label
  auto copy = copy_of(without, demo_skill(), listing);
  ASSERT_TRUE(copy) << copy.error().debug();
  EXPECT_TRUE((*copy)[0].text.starts_with("{\n  \"gameName\": \"Demo Game Adapter\",\n  \"schemaVersion\": 1,\n"))
      << (*copy)[0].text;
}

TEST(EditPublicationAdapterJson, KeepsTabsAndANonNullGameName) {
  const std::string tabbed =
      "{\t\"schemaVersion\":1,\n\t\"slug\" : \"demo-game\",\n\t\"name\":\"Old\",\n\t\"version\":\t\"1.0.0\",\n\t\"gameName\": \"Demo Game\"}\n";
  // The label "Label" does not appear in the result, because it is used only where the game name
  // is missing or null. The text deliberately mixes tabs and spaces around the colons, and all of
  // them must survive.
  auto edited = edit_publication_adapter_json(tabbed, package_of(demo_adapter(), demo_skill()), "New", "2.0.0", "Label");
  ASSERT_TRUE(edited) << edited.error().debug();
  EXPECT_EQ(
      *edited,
      "{\t\"schemaVersion\":1,\n\t\"slug\" : \"demo-game\",\n\t\"name\":\"New\",\n\t\"version\":\t\"2.0.0\",\n\t\"gameName\": \"Demo Game\"}\n");
}

TEST(EditPublicationAdapterJson, ReserialisesAnAdapterWithAnEmptyMcpServersMember) {
  const std::string with_empty = vlm::testing::read_file(kDemoFixture / "adapter.json");
  auto copy = copy_of(with_empty, demo_skill());
  ASSERT_TRUE(copy) << copy.error().debug();
  const auto value = nlohmann::json::parse((*copy)[0].text);
  EXPECT_FALSE(value.contains("mcpServers"));
  EXPECT_EQ(value["name"], "Demo Game \"Pak\" adapter");
  // nlohmann::json keeps object keys sorted by default, so equality with its own two-space dump
  // proves both the indentation and the key order.
  EXPECT_EQ((*copy)[0].text, value.dump(2));  // two-space, keys in ascending order
}

// An empty `message` means that only the error kind is compared, as for the errors of kind Json,
// whose text is not fixed here.
struct MalformedAdapter {
  std::string name;
  std::string text;
  ErrorKind kind;
  std::string message;
};

class EditPublicationAdapterJsonRefuses : public ::testing::TestWithParam<MalformedAdapter> {};

TEST_P(EditPublicationAdapterJsonRefuses, AMalformedObject) {
  auto edited = edit_publication_adapter_json(GetParam().text, package_of(demo_adapter(), demo_skill()), "T", "1.0.0", "L");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind(), GetParam().kind);
  if (!GetParam().message.empty()) {
    EXPECT_EQ(edited.error().text(), GetParam().message);
  }
}

// The Invalid cases miss a separator or end too early, and each has its own message. In the Json
// cases a character stands where a key or value should begin, such as the brace in {"a":}.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditPublicationAdapterJsonRefuses,
    ::testing::Values(MalformedAdapter{"NoCommaBetweenMembers", R"({"a": 1 "b": 2})", ErrorKind::Invalid,
                                       "适配包字段分隔无效"},
                      MalformedAdapter{"ValueWithoutColon", R"({"a" 1})", ErrorKind::Invalid, "适配包键值无效"},
                      MalformedAdapter{"EndsAfterKey", R"({"a")", ErrorKind::Invalid, "适配包键值无效"},
                      MalformedAdapter{"EndsAfterColon", R"({"a":)", ErrorKind::Invalid, "适配包值缺失"},
                      MalformedAdapter{"EndsAfterComma", R"({"a": 1,)", ErrorKind::Invalid, "适配包键缺失"},
                      MalformedAdapter{"BraceAfterColon", R"({"a":})", ErrorKind::Json, ""},
                      MalformedAdapter{"CommaAfterOpeningBrace", R"({, "a": 1})", ErrorKind::Json, ""}),
    [](const auto& info) { return info.param.name; });

TEST(BuildPublicationCopy, RefusesAnAdapterDeclaringMcpServers) {
  // The server is added to the parsed package only, while the files keep the original text; the
  // refusal therefore follows from the package's declaration.
  auto package = package_of(demo_adapter(), demo_skill());
  package.adapter.mcp_servers.push_back(records::PluginMcpServer{.id = "tool", .name = "Tool", .command = "tool.exe"});
  auto copy = build_publication_copy(package, files_of(demo_adapter(), demo_skill()), demo_listing(), "1.2.0");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), AppError::invalid("当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明"));
}

TEST(BuildPublicationCopy, HoldsTheSkillCopyToTheCatalogsSize) {
  // Pads the skill so that its copy is exactly `size` bytes.
  auto skill_with_copy_of = [](std::size_t size) {
    auto base = build_publication_skill_copy(package_of(demo_adapter(), demo_skill()), demo_listing());
    // Each padding byte in the source adds one byte to the copy, so the padding is the wanted size
    // minus the size of the unpadded copy. The subtraction is unsigned, so `size` must not be
    // smaller than that copy.
    return demo_skill() + std::string(size - vlm::testing::checked_value(base, "the skill's copy").size(), 'x');
  };
  auto at_limit = copy_of(demo_adapter(), skill_with_copy_of(kMaxSkillCopyBytes));
  ASSERT_TRUE(at_limit) << at_limit.error().debug();
  EXPECT_EQ((*at_limit)[1].size, kMaxSkillCopyBytes);
  // One byte more than the accepted size is refused, which shows that the limit itself is still
  // allowed.
  auto above = copy_of(demo_adapter(), skill_with_copy_of(kMaxSkillCopyBytes + 1));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(),
            AppError::invalid("发布副本超过当前云目录可读取的大小（适配清单 256 KiB、Skill 128 KiB），请精简来源后重试"));
}

TEST(BuildPublicationCopy, RefusesSourceFilesThatAreNoLongerTheParsedPackage) {
  const auto package = package_of(demo_adapter(), demo_skill());
  // The package was parsed before the "!" was added, so a single extra byte in the skill is enough
  // to count as a conflict.
  auto changed = build_publication_copy(package, files_of(demo_adapter(), demo_skill() + "!"), demo_listing(), "1.2.0");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), AppError::conflict("发布来源和解析时的适配包不一致"));

  auto files = files_of(demo_adapter(), demo_skill());
  // Both files are still present and unchanged, only in each other's place, which gives the same
  // conflict as altered content.
  std::swap(files[0], files[1]);
  auto swapped = build_publication_copy(package, files, demo_listing(), "1.2.0");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), AppError::conflict("发布来源和解析时的适配包不一致"));
}

TEST(BuildPublicationCopy, RefusesAnotherCoverAndAVersionThatIsNotSemVer) {
  auto listing = demo_listing();
  listing.cover_url = "https://images.example.org/other.png";
  auto other_cover = copy_of(demo_adapter(), demo_skill(), listing);
  ASSERT_FALSE(other_cover);
  EXPECT_EQ(other_cover.error(), AppError::invalid("新发布的封面必须与来源适配清单的 coverUrl 完全一致"));

  listing = demo_listing();
  // The cover address still matches the manifest here, so it is the inline image alone that causes
  // the refusal.
  listing.cover_png = "iVBORw0KGgo=";
  auto inline_cover = copy_of(demo_adapter(), demo_skill(), listing);
  ASSERT_FALSE(inline_cover);
  EXPECT_EQ(inline_cover.error(), AppError::invalid("新发布的封面必须与来源适配清单的 coverUrl 完全一致"));

  auto version = copy_of(demo_adapter(), demo_skill(), demo_listing(), "1.2");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind(), ErrorKind::Invalid);
}

TEST(BuildPublicationSkillCopy, RefusesStrayMarkersInTheSkill) {
  // A closing marker with no opening one leaves no clear block to replace, so the copy is refused
  // and the skill's text is not overwritten.
  const std::string stray = demo_skill() + "\n<!-- /vlm-publication-display:v2 -->\n";
  auto copy = build_publication_skill_copy(package_of(demo_adapter(), stray), demo_listing());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), AppError::invalid("Skill 的发布展示标记重复或损坏，不覆盖原正文"));
}

}  // namespace
}  // namespace vlm::publication_copy
