// The display block of a published SKILL.md, the description rule, the version 1 pixel cover made
// here byte by byte, the catalog's reading of an introduction, the facts the model is told and the
// model an introduction is written with.
#include "model/texts/publication_display.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "model/texts/model_texts.hpp"
#include "storage/schema/open.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/composer_preferences.hpp"

namespace vlm::agent {
namespace {

// Covers what surrounds a published introduction: the marked block after a SKILL.md, the cover
// that older blocks carry, the facts sent to the model and the choice of that model. Small
// builders assemble well-formed blocks and PNG files, and the refusal cases damage one aspect at a
// time. The reader of the catalog is tested on the same blocks as the parser, with extra demands
// on the front matter. The last tests store settings in a real database and run one full exchange
// with a fake server.
const std::string kSkill = "---\nname: demo-game\ndescription: How mods are laid out.\n---\n\n# Demo Game\n";

// Lays out a version 2 block as the parser expects it. The skill ends in its own newline, so three
// newlines stand before the open marker; the parser gives the skill part back without the two
// added here.
std::string v2_block(std::string_view skill, std::string_view description) {
  return std::string(skill) + "\n\n" + std::string(kDisplayOpenV2) + "\n\n" + std::string(description) + "\n" +
         std::string(kDisplayCloseV2) + "\n";
}

// Puts a carriage return before each line feed. The input must use bare line feeds, as an existing
// CR LF would become CR CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ParsePublicationDisplayBlock, SplitsAVersion2BlockFromTheSkill) {
  const std::string text = v2_block(kSkill, "## Intro\n\nTwo\tparagraphs.");
  auto block = parse_publication_display_block(text);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->description, "## Intro\n\nTwo\tparagraphs.");
  EXPECT_EQ(block->skill_part, kSkill);

  // The description comes back with bare line feeds even though the block was written with CR LF.
  auto crlf_block = parse_publication_display_block(crlf(text));
  ASSERT_TRUE(crlf_block);
  EXPECT_EQ(crlf_block->description, "## Intro\n\nTwo\tparagraphs.");
  EXPECT_EQ(read_publication_intro_from_skill(text), "## Intro\n\nTwo\tparagraphs.");
}

struct MalformedBlock {
  std::string name;
  std::string text;
};

class RefusesADoctoredBlock : public ::testing::TestWithParam<MalformedBlock> {};

// A damaged block is treated as no block at all: both readers return nothing, with no error and no
// partly read description.
TEST_P(RefusesADoctoredBlock, AsAbsent) {
  EXPECT_FALSE(parse_publication_display_block(GetParam().text));
  EXPECT_FALSE(read_publication_intro_from_skill(GetParam().text));
}

// The layout is matched strictly. One newline too many at the end, one open marker too many or a
// close marker of the other version voids the block. In the case with one newline before the
// marker, that newline is the skill's own and the two separating ones are missing.
INSTANTIATE_TEST_SUITE_P(
    ParsePublicationDisplayBlock, RefusesADoctoredBlock,
    ::testing::Values(
        MalformedBlock{"NoBlock", kSkill}, MalformedBlock{"TwoFinalNewlines", v2_block(kSkill, "Intro") + "\n"},
        MalformedBlock{"SecondOpenMarkerInTheSkill", v2_block(kSkill + std::string(kDisplayOpenV2) + "\n", "Intro")},
        MalformedBlock{"OneNewlineBeforeTheMarker",
                       kSkill + std::string(kDisplayOpenV2) + "\n\nIntro\n" + std::string(kDisplayCloseV2) + "\n"},
        MalformedBlock{"VersionOneCloseMarker",
                       kSkill + "\n\n" + std::string(kDisplayOpenV2) + "\n\nIntro\n" + std::string(kDisplayCloseV1)},
        MalformedBlock{"BlankIntroduction", v2_block(kSkill, "   ")}),
    [](const auto& info) { return info.param.name; });

TEST(ReadPublicationIntroFromSkill, NeedsAValidSkillUnderItsOwnName) {
  // The name may be bare, as in kSkill, or in single or double quotes.
  EXPECT_EQ(read_publication_intro_from_skill(v2_block("---\nname: 'demo-game'\ndescription: d\n---\n# Body\n", "Intro")),
            "Intro");
  EXPECT_EQ(read_publication_intro_from_skill(v2_block("---\nname: \"demo-game\"\ndescription: d\n---\n# Body\n", "Intro")),
            "Intro");
  // The name line stands after the closing delimiter here, so it belongs to the body and does not
  // count.
  EXPECT_FALSE(read_publication_intro_from_skill(v2_block("---\ndescription: d\n---\nname: demo-game\n", "Intro")));
  // A quote that is opened but not closed voids the name.
  EXPECT_FALSE(
      read_publication_intro_from_skill(v2_block("---\nname: \"demo-game\ndescription: d\n---\n# Body\n", "Intro")));
  EXPECT_FALSE(read_publication_intro_from_skill(v2_block("---\nname: demo-game\nextra: x\n---\n", "Intro")));
}

struct DescriptionCase {
  std::string name;
  std::string text;
  bool valid;
};

class IsValidPublicationDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(IsValidPublicationDescription, Decides) {
  EXPECT_EQ(is_valid_publication_description(GetParam().text), GetParam().valid);
}

// The NUL case passes its length, because a string built from the bare literal would end at the
// NUL and test "a". The close marker of the old version is reserved too, although new blocks use
// the other one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsValidPublicationDescription,
    ::testing::Values(DescriptionCase{"MarkdownOverParagraphs", "# Title\n\n\tindented\r\n- item", true},
                      DescriptionCase{"VersionOneCloseMarker", "text " + std::string(kDisplayCloseV1), false},
                      DescriptionCase{"RightToLeftOverride", "abc\u202Edef", false},
                      DescriptionCase{"Nul", std::string("a\0b", 3), false}, DescriptionCase{"OnlySpaces", "   ", false}),
    [](const auto& info) { return info.param.name; });

// ---- the version 1 cover ----

std::string base64_encode(std::string_view bytes) {
  // Base64 turns three bytes, or a shorter rest, into four characters, and EVP_EncodeBlock also
  // writes a final NUL, hence the extra byte. Four input bytes need 8 + 1; the call returns 8 and
  // the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Each cast keeps the lowest byte of the shifted value, so 192 becomes 00 00 00 C0, the byte order
// PNG uses for its numbers.
std::string big_endian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Builds a PNG chunk: data length, four-letter type, data, checksum. The checksum covers type and
// data but not the length, which is why those two are joined first.
std::string chunk(std::string_view type, std::string_view data) {
  std::string typed = std::string(type) + std::string(data);
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  return big_endian(static_cast<std::uint32_t>(data.size())) + typed + big_endian(static_cast<std::uint32_t>(crc));
}

std::string zlib_compress(const std::string& raw) {
  // Goes in as the room available and comes back from compress as the length really written, so
  // the later resize must use it. The failure check is an EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  uLongf size = ::compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(::compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// The defaults describe the one shape that is accepted. A refusal test sets a single field, so the
// refusal is due to that field.
struct CoverShape {
  std::uint32_t height = 112;
  char filter = 0;
  std::size_t palette_colours = 8;
  std::size_t extra_image_bytes = 0;
  bool text_chunk = false;
};

// Builds the PNG with correct lengths and checksums for whatever shape is asked for. An altered
// cover is therefore refused for its shape and not as a broken file.
std::string cover_base64(const CoverShape& shape) {
  const std::string palette_one =
      "\x12\x2C\x2B\x1E\x3F\x38\x44\x65\x4C\x2A\x4D\x3F\x17\x31\x2B\x0C\x20\x21\x8C\xC3\x77\xF0\xEE\xAE";
  // Starts with 24 bytes, eight colours of three bytes. For nine colours the loop below appends
  // one more entry, which makes 27; a count under eight would leave the palette as it is.
  std::string palette = palette_one;
  while (palette.size() < shape.palette_colours * 3) palette.append(3, '\0');
  // The length of 5 is given because the literal contains zero bytes, at which the string would
  // otherwise end.
  std::string ihdr = big_endian(192) + big_endian(shape.height) + std::string("\x08\x03\x00\x00\x00", 5);
  std::string image;
  for (std::uint32_t row = 0; row < shape.height; ++row) {
    // A PNG row is one filter byte followed by its pixels, here 193 bytes, so 112 rows unpack to
    // 21616 bytes.
    image += shape.filter;
    // The remainder keeps each index between 0 and 7, inside the eight colours. Row 1 begins 1, 2,
    // 3 and reaches 0 at its eighth pixel.
    for (int x = 0; x < 192; ++x) image += static_cast<char>((x + row) % 8);
  }
  // Surplus bytes are added before compression, so the file stays well-formed and only the
  // unpacked length is wrong.
  image += std::string(shape.extra_image_bytes, '\0');
  std::string png = "\x89PNG\r\n\x1A\n";
  png += chunk("IHDR", ihdr) + chunk("PLTE", palette);
  if (shape.text_chunk) png += chunk("tEXt", std::string("a\0b", 3));
  png += chunk("IDAT", zlib_compress(image)) + chunk("IEND", "");
  return base64_encode(png);
}

TEST(IsLegacyPixelCover, AcceptsTheCoverAndRefusesEveryOtherShape) {
  EXPECT_TRUE(is_legacy_pixel_cover(cover_base64({})));
  EXPECT_FALSE(is_legacy_pixel_cover(cover_base64({.height = 111})));
  EXPECT_FALSE(is_legacy_pixel_cover(cover_base64({.text_chunk = true})));
  EXPECT_FALSE(is_legacy_pixel_cover(cover_base64({.filter = 1})));
  EXPECT_FALSE(is_legacy_pixel_cover(cover_base64({.palette_colours = 9})));
  EXPECT_FALSE(is_legacy_pixel_cover(cover_base64({.extra_image_bytes = 1})));
  // Text that is not Base64 gives a plain false, like a wrong picture.
  EXPECT_FALSE(is_legacy_pixel_cover("not base64!"));
}

TEST(ParsePublicationDisplayBlock, ReadsAVersion1BlockWithItsCover) {
  // The old layout differs from version 2: the cover follows the paragraphs as an inline image,
  // and no newline comes after the close marker.
  const std::string block = kSkill + "\n\n" + std::string(kDisplayOpenV1) + "\n\nFirst paragraph\n\nSecond one\n\n" +
                            "![适配包封面](data:image/png;base64," + cover_base64({}) + ")\n" + std::string(kDisplayCloseV1);
  auto parsed = parse_publication_display_block(block);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->description, "First paragraph\n\nSecond one");
  EXPECT_EQ(parsed->skill_part, kSkill);
  // A paragraph that is not plain public text (a web address) voids the old block.
  std::string doctored = block;
  doctored.replace(doctored.find("Second one"), 10, "see x.io");
  EXPECT_FALSE(parse_publication_display_block(doctored));
}

// ---- the facts and the model ----

TEST(BuildPublicationAdapterFacts, KeepsTheFirstSixteenModTypesInSortedKeys) {
  nlohmann::json form = nlohmann::json::parse(R"({"schemaVersion":1,"slug":"many-types","name":"Many","version":"1.0.0",
    "platforms":["windows","linux"],"markers":[],"installRoots":[{"id":"game","kind":"game","relativePath":".",
    "platforms":["windows"],"discoveryHints":[],"notes":""}],"modTypes":[],"archiveRules":[],"mcpServers":[],
    "loadOrder":{"kind":"bethesda_plugins","paths":[],"notes":""},"savePaths":[],"logPaths":[],"uninstallNotes":[],
    "sources":[]})");
  // Twenty types exceed the limit of sixteen and let the test see which ones are kept.
  for (int i = 0; i < 20; ++i) {
    form["modTypes"].push_back({{"id", "type-" + std::to_string(i)},
                                {"name", "T"},
                                {"root", "game"},
                                {"extensions", nlohmann::json::array()},
                                {"notes", ""}});
    form["archiveRules"].push_back({{"modType", "type-" + std::to_string(i)},
                                    {"layout", "strip_prefix"},
                                    {"sourcePrefix", nullptr},
                                    {"requiredFiles", nlohmann::json::array()},
                                    {"notes", ""}});
  }
  auto adapter = records::read_game_adapter(form.dump());
  ASSERT_TRUE(adapter) << adapter.error().debug();
  // Kept as text because a comparison of parsed objects ignores the order of keys, and that order
  // is part of what is checked below.
  const std::string facts = build_publication_adapter_facts(*adapter, "Many").dump();
  const auto parsed = nlohmann::json::parse(facts);
  ASSERT_EQ(parsed["modTypes"].size(), 16u);
  // The adapter's own order is kept. Sorted as text, "type-10" would come right after "type-1",
  // and "type-5" would stand in this place.
  EXPECT_EQ(parsed["modTypes"][15], "type-15");
  ASSERT_EQ(parsed["archiveLayouts"].size(), 16u);
  EXPECT_EQ(parsed["archiveLayouts"][0], (nlohmann::json{{"layout", "strip_prefix"}, {"type", "type-0"}}));
  EXPECT_TRUE(facts.starts_with(R"({"archiveLayouts":[{"layout":"strip_prefix","type":"type-0"},)"));
  EXPECT_NE(facts.find(R"(],"declaresLogPaths":false,"declaresSavePaths":false,"gameName":"Many",)"
                       R"("loadOrder":"bethesda_plugins","modTypes":["type-0",)"),
            std::string::npos);
  // Only the keys are sorted: the platforms stay in the order they were declared, windows before
  // linux.
  EXPECT_TRUE(facts.ends_with(R"("platforms":["windows","linux"],"slug":"many-types"})"));
}

class LoadIntroModelSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_.path() / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
  }
  // Loads the stored settings and replaces the model and the list only, so a base address saved
  // earlier survives. Both ASSERTs return from this helper, not from the test.
  void settings_with(std::string model, std::vector<settings::AgentModelSettings> models) {
    auto current = settings::load_app_settings(*db_);
    ASSERT_TRUE(current) << current.error().debug();
    current->model = std::move(model);
    current->models = std::move(models);
    ASSERT_TRUE(settings::update_app_settings(*db_, *current));
  }
  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(LoadIntroModelSelection, TakesTheComposersListedModelElseTheDefault) {
  // A default model of spaces counts as none, and with no listed model there is nothing left to
  // choose.
  settings_with("  ", {});
  auto blank = load_intro_model_selection(*db_, nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), AppError::invalid("请先在设置中选择用于生成发布介绍的模型"));

  const settings::AgentModelSettings listed{"Listed", "listed-model", {settings::ReasoningEffort::High}};
  settings_with("default-model", {listed});
  ASSERT_TRUE(settings::save_composer_preferences(
      *db_, settings::ComposerPreferences{"listed-model", settings::ReasoningEffort::High, std::nullopt}));
  auto chosen = load_intro_model_selection(*db_, nullptr);
  ASSERT_TRUE(chosen) << chosen.error().debug();
  EXPECT_EQ(chosen->model, "listed-model");
  // The effort comes from the composer's preference, together with the model.
  EXPECT_EQ(chosen->reasoning_effort, settings::ReasoningEffort::High);

  ASSERT_TRUE(settings::save_composer_preferences(
      *db_, settings::ComposerPreferences{"unlisted-model", settings::ReasoningEffort::High, std::nullopt}));
  // The preferred model is not in the list, so the default is used. The saved effort belonged to
  // that other choice and is dropped with it.
  auto fallback = load_intro_model_selection(*db_, nullptr);
  ASSERT_TRUE(fallback) << fallback.error().debug();
  EXPECT_EQ(fallback->model, "default-model");
  EXPECT_FALSE(fallback->reasoning_effort);
}

TEST_F(LoadIntroModelSelection, IsWhatTheIntroductionIsWrittenWith) {
  vlm::testing::ChatCompletionsFake fake;
  auto current = settings::load_app_settings(*db_);
  ASSERT_TRUE(current);
  current->base_url = fake.base_url();
  // Saved before settings_with, which reads the settings again and keeps this address. In the
  // opposite order this older copy would overwrite the model and the list.
  ASSERT_TRUE(settings::update_app_settings(*db_, *current));
  settings_with("default-model",
                {settings::AgentModelSettings{"Listed", "listed-model", {settings::ReasoningEffort::High}}});
  ASSERT_TRUE(settings::save_composer_preferences(
      *db_, settings::ComposerPreferences{"listed-model", settings::ReasoningEffort::High, std::nullopt}));

  auto adapter = records::read_game_adapter(
      vlm::testing::read_file(std::filesystem::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game" / "adapter.json"));
  ASSERT_TRUE(adapter) << adapter.error().debug();
  const std::string reply = nlohmann::json{
      {"title", "Demo Game 适配"},
      {"summary", "安装 pak 模组"},
      {"description", "## 说明"},
      {"tags", {"Pak"}}}.dump();
  fake.push(vlm::testing::ChatCompletionsFake::text_reply({reply}));
  // The selection is read from the database inside the callback, so this covers the whole path
  // from the stored preferences to the request.
  auto listing = generate_publication_intro(*adapter, [&] { return load_intro_model_selection(*db_, nullptr); }, {});
  ASSERT_TRUE(listing) << listing.error().debug();
  // "Demo Game" is not among the reply's tags; it is taken from the adapter and put first.
  EXPECT_EQ(listing->tags, (std::vector<std::string>{"Demo Game", "Pak"}));
  EXPECT_EQ(listing->cover_url, adapter->cover_url);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  // The composer's choice must win here, as a different default model is stored as well.
  EXPECT_EQ(body["model"], "listed-model");
  EXPECT_EQ(body["reasoning_effort"], "high");
}

}  // namespace
}  // namespace vlm::agent
