// The listing bounds, the preview built from a source and its files, and the consent digest
// recomputed here from the JSON text the program is meant to hash.
#include "games/plugin_publish/preview.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "games/plugin_publish/digest.hpp"
#include "publish_fixture.hpp"

namespace vlm::plugin_publish::testing {
namespace {

// Shared by the tests below. The one that needs another source changes just the write transaction,
// so the draft id stays the same.
const records::PublicationSource kDraftSource = records::DraftSource{"draft_0123456789abcdef0123456789abcdef",
                                                                     "plan-write-1"};

// A valid listing whose description contains quotes, a line break, an accented letter and a slash,
// so the digest depends on how JSON escapes them. The tags differ only in case, which counts as
// distinct.
PackageListing demo_listing() {
  return PackageListing{.title = "Demo Game adapter",
                        .summary = "Installs pak mods",
                        .description = "Says \"hello\"\nthen café / more",
                        .tags = {"pak", "Pak"},
                        .game_ids = {7, 3}};
}

// The members must be added in this order, because the digest covers the JSON as text.
// ordered_json keeps the order of insertion, whereas the plain json type would sort the names and
// put sha256 before size.
nlohmann::ordered_json file_json(const records::PublicationFile& file) {
  return {{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}, {"text", file.text}};
}

// The array [source, package] written member by member as the digest defines it.
std::string expected_digest(const records::PublicationPreview& preview) {
  const auto& p = preview.package;
  nlohmann::ordered_json source;
  // The kind decides which members follow. Anything that is not a draft is read as an installed
  // source, and std::get would throw if the variant held something else.
  if (const auto* draft = std::get_if<records::DraftSource>(&preview.source)) {
    source = {{"kind", "draft"}, {"draftId", draft->draft_id}, {"writeTransactionId", draft->write_transaction_id}};
  } else {
    const auto& installed = std::get<records::InstalledSource>(preview.source);
    source = {{"kind", "installed"}, {"slug", installed.slug}, {"source", installed.source}};
    // A missing deployment is written as null and not left out, since leaving the member out would
    // change the hashed text. The package's draftId below is treated the same way.
    source["deploymentTransactionId"] = installed.deployment_transaction_id
                                            ? nlohmann::ordered_json(*installed.deployment_transaction_id)
                                            : nullptr;
  }
  nlohmann::ordered_json package;
  package["draftId"] = p.draft_id ? nlohmann::ordered_json(*p.draft_id) : nullptr;
  package["slug"] = p.slug;
  package["version"] = p.version;
  package["title"] = p.title;
  package["summary"] = p.summary;
  package["description"] = p.description;
  package["tags"] = p.tags;
  package["gameIds"] = p.game_ids;
  package["files"] = nlohmann::ordered_json::array({file_json(p.files[0]), file_json(p.files[1])});
  package["archiveName"] = p.archive_name;
  package["archiveSha256"] = p.archive_sha256;
  package["archiveSize"] = p.archive_size;
  package["contentType"] = p.content_type;
  package["workStatus"] = p.work_status;
  package["destination"] = p.destination;
  std::string bytes = "vlm.plugin-publication.v1";
  // The zero byte separates the label from the JSON. It is added on its own because a string
  // literal appended as a C string would end at its first zero.
  bytes.push_back('\0');
  // dump() without arguments writes no spaces or line breaks and leaves UTF-8 characters as they
  // are, which is the form the digest is defined over.
  bytes += nlohmann::ordered_json::array({source, package}).dump();
  return util::hex_encode(util::sha256(bytes));
}

TEST(BuildPluginPublication, FillsThePackageAndHashesItsCompactJson) {
  auto built = build_plugin_publication(kDraftSource, "demo-game", demo_files(), demo_listing());
  ASSERT_TRUE(built) << built.error().debug();
  const auto& p = built->preview.package;
  // The draft id is taken from the source. The version is not passed in at all and has to come out
  // of the adapter file.
  EXPECT_EQ(p.draft_id, "draft_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_EQ(p.archive_name, "demo-game-1.0.0.zip");
  EXPECT_EQ(p.archive_size, built->archive.size());
  EXPECT_EQ(p.archive_sha256, util::hex_encode(util::sha256(built->archive)));
  EXPECT_EQ(p.content_type, "application/zip");
  EXPECT_EQ(p.work_status, "published");
  EXPECT_EQ(p.destination, "https://www.marrowick.com/api/v1/mcp");
  EXPECT_EQ(built->preview.source, kDraftSource);
  // The expected value is rebuilt from the preview's own fields, so this checks how they are
  // hashed. The comparisons above check what they contain.
  EXPECT_EQ(built->preview.digest, expected_digest(built->preview));

  auto again = build_plugin_publication(kDraftSource, "demo-game", demo_files(), demo_listing());
  ASSERT_TRUE(again);
  // Equal bytes on a second build matter because the digest covers the archive's hash: an embedded
  // clock time would change the digest between two builds of the same input.
  EXPECT_EQ(again->archive, built->archive);
  EXPECT_EQ(again->preview, built->preview);
}

TEST(BuildPluginPublication, AnInstalledSourceHasNoDraftIdAndANullDeploymentIsWrittenAsNull) {
  // The missing deployment makes the recomputed JSON take its null branch, for both
  // deploymentTransactionId and draftId.
  const records::PublicationSource installed = records::InstalledSource{"demo-game", "external", std::nullopt};
  auto built = build_plugin_publication(installed, "demo-game", demo_files(), demo_listing());
  ASSERT_TRUE(built) << built.error().debug();
  EXPECT_FALSE(built->preview.package.draft_id);
  EXPECT_EQ(built->preview.digest, expected_digest(built->preview));
}

TEST(BuildPluginPublication, EveryPublishedPartChangesTheDigest) {
  auto base = build_plugin_publication(kDraftSource, "demo-game", demo_files(), demo_listing());
  ASSERT_TRUE(base);
  const std::string digest = base->preview.digest;

  auto listing = demo_listing();
  // Changes the final letter from e to E, a difference of a single character in a field that is
  // not part of the archive.
  listing.description.back() = 'E';
  auto description = build_plugin_publication(kDraftSource, "demo-game", demo_files(), listing);
  ASSERT_TRUE(description);
  EXPECT_NE(description->preview.digest, digest);

  // One added space keeps the skill valid but changes its text, size and digest, and through them
  // the archive's hash too.
  auto skill = build_plugin_publication(kDraftSource, "demo-game", files_of(demo_adapter(), demo_skill() + " "),
                                        demo_listing());
  ASSERT_TRUE(skill);
  EXPECT_NE(skill->preview.digest, digest);
  EXPECT_NE(skill->preview.package.archive_sha256, base->preview.package.archive_sha256);

  // The same draft with a different write, so the digest ties the consent to one particular write
  // of the draft.
  const records::PublicationSource other_write = records::DraftSource{"draft_0123456789abcdef0123456789abcdef",
                                                                      "plan-write-2"};
  auto source = build_plugin_publication(other_write, "demo-game", demo_files(), demo_listing());
  ASSERT_TRUE(source);
  EXPECT_NE(source->preview.digest, digest);

  // The builder takes no destination, so a copy of the finished package is edited and hashed
  // directly. A single trailing slash is enough to change the digest.
  auto elsewhere = base->preview.package;
  elsewhere.destination = "https://www.marrowick.com/api/v1/mcp/";
  EXPECT_NE(plugin_publication_digest(kDraftSource, elsewhere), digest);
  // Hashing the untouched package gives the original digest, which shows that the difference above
  // comes from the destination alone.
  EXPECT_EQ(plugin_publication_digest(kDraftSource, base->preview.package), digest);
}

TEST(BuildPluginPublication, PassesOnThePackageCheck) {
  // The files describe demo-game while the caller names other-game. The error must arrive with the
  // package check's own text, not a new one from the builder.
  auto wrong_slug = build_plugin_publication(kDraftSource, "other-game", demo_files(), demo_listing());
  ASSERT_FALSE(wrong_slug);
  EXPECT_EQ(wrong_slug.error(), AppError::invalid("adapter slug 与目录不一致"));
}

TEST(PublicationDigest, ManagerFormsHashTheirOwnArrays) {
  records::ManagerPublicationPreview preview{.source = kDraftSource,
                                             .target = records::ReleaseTarget{12},
                                             .slug = "demo-game",
                                             .version = "1.0.1",
                                             .tags = {"Demo Game"},
                                             .files = demo_files(),
                                             .destination = "https://www.marrowick.com/api/v1/mcp"};
  auto compact = [](const auto& value) { return json::write(value); };
  // The members are joined without their enclosing brackets so that both forms can reuse them. The
  // slug, version and destination are quoted by hand, which works because none of them holds a
  // character that JSON would escape.
  const std::string first = compact(preview.source) + "," + compact(preview.target) + ",\"demo-game\",\"1.0.1\"," +
                            compact(preview.tags) + "," + compact(preview.files) + ",\"" + preview.destination + "\"";
  std::string v1 = "vlm.manager-plugin-publication.v1";
  // The zero byte is built as a string of length one, since "\0" as a C string would append
  // nothing.
  v1 += std::string(1, '\0') + "[" + first + "]";
  EXPECT_EQ(manager_publication_digest_v1(preview), util::hex_encode(util::sha256(v1)));

  preview.snapshot = records::PublicationSnapshot{{"a", "b"}, "binding", std::nullopt, std::nullopt};
  std::string v2 = "vlm.manager-plugin-publication.v2";
  // The second form nests the first one's array as its first element, then has three nulls and the
  // snapshot. Its label differs as well, so the two forms hash different text from start to end.
  v2 += std::string(1, '\0') + "[[" + first + "],null,null,null," + compact(*preview.snapshot) + "]";
  EXPECT_EQ(manager_publication_digest_v2(preview), util::hex_encode(util::sha256(v2)));
}

// A listing with the expected refusal text. No refusal means the listing must be accepted, which
// differs from an empty text.
struct ListingCase {
  std::string name;
  PackageListing listing;
  std::optional<std::string> refusal;
};

std::vector<ListingCase> listing_cases() {
  const std::string texts = "Publication title/summary/description exceeds its bounds";
  const std::string tags = "Publication tags must be distinct, nonempty, at most 5 x 20 characters";
  const std::string ids = "Publication game IDs must be distinct positive integers, at most 10";
  // Copies the valid listing and applies one change, so whatever a row does not mention stays
  // within its bounds.
  auto with = [](auto change) {
    PackageListing listing = demo_listing();
    change(listing);
    return listing;
  };
  std::string title160;
  // Each of these characters takes three bytes in UTF-8, so the title is 480 bytes long and still
  // accepted: the limit of 160 counts characters, not bytes. One more letter makes 161 and is
  // refused.
  for (int i = 0; i < 160; ++i) title160 += "标";
  std::vector<std::int64_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<std::int64_t> eleven = ten;
  eleven.push_back(11);
  // Most limits are shown by their first refused value, such as 501 characters of summary or 21 in
  // a tag, while the title and the game ids also have a row exactly at the limit. The description
  // with a zero byte is built with an explicit length of 3, because the literal would otherwise be
  // cut to "a".
  return {
      {"TitleOf160Characters", with([&](auto& l) { l.title = title160; }), std::nullopt},
      {"TitleOf161Characters", with([&](auto& l) { l.title = title160 + "x"; }), texts},
      {"OneLetterBetweenSpaces", with([](auto& l) { l.title = " a "; }), texts},
      {"TitleWithTab", with([](auto& l) { l.title = "Demo\tGame"; }), texts},
      {"SummaryOf501Characters", with([](auto& l) { l.summary = std::string(501, 's'); }), texts},
      {"DescriptionWithNul", with([](auto& l) { l.description = std::string("a\0b", 3); }), texts},
      {"EmptyOptionalParts", with([](auto& l) { l = PackageListing{.title = "Demo"}; }), std::nullopt},
      {"TagWithLeadingSpace", with([](auto& l) { l.tags = {" pak"}; }), tags},
      {"SixTags", with([](auto& l) { l.tags = {"a", "b", "c", "d", "e", "f"}; }), tags},
      {"RepeatedTag", with([](auto& l) {
         // An exact repeat is refused, whereas the same word in another case passes in the default
         // listing.
         l.tags = {"pak", "pak"};
       }),
       tags},
      {"TagOf21Characters", with([](auto& l) { l.tags = {std::string(21, 't')}; }), tags},
      {"GameIdsRepeated", with([](auto& l) {
         l.game_ids = {3, 3};
       }),
       ids},
      {"GameIdZero", with([](auto& l) { l.game_ids = {0}; }), ids},
      {"TenGameIds", with([&](auto& l) { l.game_ids = ten; }), std::nullopt},
      {"ElevenGameIds", with([&](auto& l) { l.game_ids = eleven; }), ids},
  };
}

class ValidatePublicationListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ValidatePublicationListing, AppliesItsBounds) {
  auto checked = validate_publication_listing(GetParam().listing);
  // Accepted rows return here, because the code below reads both an error and a refusal text that
  // they do not have.
  if (!GetParam().refusal) {
    EXPECT_TRUE(checked) << checked.error().debug();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::invalid(*GetParam().refusal));
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidatePublicationListing, ::testing::ValuesIn(listing_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::plugin_publish::testing
