// The rules of manager plug-in publication: the version a publication takes, tag lists and their
// sets, the validity of the platform's plug-in records and pages, and which other records of a
// slug keep a publication from beginning (over a real manager.db).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json/record.hpp"
#include "fakes/temp_dir.hpp"
#include "model/manager_publication/checks.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::manager_publication {
namespace {

// Checks the rules for beginning a manager plug-in publication, from pure value checks up to
// conflicts read out of a database. The first tests are parameterized tables that feed one input
// to one check and compare the outcome, with refusals compared by exact error where the text
// matters. The record tests start from one accepted plug-in and change a field at a time, so that
// a refusal can be traced to that field. The conflict tests first write rows into a fresh
// manager.db and then ask whether a fixed record may begin beside them; rows inserted earlier in a
// test stay for its later checks.
struct VersionCase {
  const char* name;
  const char* adapter;
  std::optional<std::string> remote;
  std::string expected;  // the version, or the Invalid text
  bool ok = true;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its name and not as a dump of the struct's bytes.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class VersionRule : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionRule, ChoosesAVersionAboveThePlatformsOrRefuses) {
  const auto& c = GetParam();
  auto version = check_remote_publication_version(c.adapter, c.remote);
  if (!c.ok) {
    ASSERT_FALSE(version);
    // For a refused case `expected` holds the message, and comparing whole errors checks the kind
    // along with the text.
    EXPECT_EQ(version.error(), AppError::invalid(c.expected));
    return;
  }
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_EQ(*version, c.expected);
}

// 128 bytes each: "1.2." and 124 nines; and 124 nines, ".9" and ".9", where every raise passes the limit.
const std::string kLongNines = "1.2." + std::string(124, '9');
// Traced: raising the patch gives ".9.10", raising the minor gives ".10.0", and raising the major
// turns 124 nines into a 125-digit number. Each result is 129 bytes, one more than the 128 of the
// input, so no component is left to raise.
const std::string kAllNines = std::string(124, '9') + ".9.9";

// The remote is raised only when the adapter is not already above it: 1.3.0 stays because it beats
// 1.2.9, while 1.2.3+abc has the same precedence as 1.2.3 and becomes 1.2.4. A pre-release remote
// such as 2.0.0-beta.2 needs no raise, since its core 2.0.0 already ranks above it. The case names
// become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionRule,
    ::testing::Values(VersionCase{"RaisesThePatch", "1.0.0", "1.2.3", "1.2.4"},
                      VersionCase{"CarriesNine", "1.0.0", "1.2.9", "1.2.10"},
                      VersionCase{"KeepsAHigherAdapter", "1.3.0", "1.2.9", "1.3.0"},
                      VersionCase{"EqualCoreWithBuildIsRaised", "1.2.3+abc", "1.2.3", "1.2.4"},
                      VersionCase{"NoRemoteKeepsBuildMetadata", "1.2.3+abc", std::nullopt, "1.2.3+abc"},
                      VersionCase{"PreReleaseRemoteGivesItsCore", "1.9.0", "2.0.0-beta.2", "2.0.0"},
                      VersionCase{"RemoteBuildMetadataIsDropped", "1.0.0", "1.2.3+build.7", "1.2.4"},
                      VersionCase{"FullLastComponentRaisesTheOneBefore", "1.0.0", kLongNines, "1.3.0"},
                      VersionCase{"NothingFits", "1.0.0", kAllNines, "远程版本已达到适配包允许的版本长度", false},
                      VersionCase{"BadAdapterVersion", "1.0", std::nullopt, "适配包版本必须符合 SemVer: 1.0", false},
                      VersionCase{"BadRemoteVersion", "1.0.0", "v2", "适配包版本必须符合 SemVer: v2", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListCase {
  const char* name;
  std::vector<std::string> items;
  bool accepted;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class StringLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(StringLists, AcceptOnlyBoundedPlainDistinctTexts) {
  const auto& c = GetParam();
  EXPECT_EQ(validate_string_list(c.items).has_value(), c.accepted);
}

// Each item starts with its index so that the list has no duplicates, which would be refused for
// another reason than the one under test. `bytes` must leave room for the digits: many(257, 4)
// ends with "256x", but with one byte both 1 and 10 would shrink to "1".
std::vector<std::string> many(std::size_t count, std::size_t bytes) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string item = std::to_string(i);
    item.resize(bytes, 'x');
    out.push_back(item);
  }
  return out;
}

// Sizes come in pairs around the limits: 256 items of 8192 bytes pass, 257 items or 8193 bytes do
// not. The literals with hex escapes are split because an escape takes in every hex digit that
// follows, so a "b" or "a" written directly after it would become part of the escape.
INSTANTIATE_TEST_SUITE_P(Cases, StringLists,
                         ::testing::Values(ListCase{"Empty", {}, true}, ListCase{"AtTheLimits", many(256, 8192), true},
                                           ListCase{"TooMany", many(257, 4), false},
                                           ListCase{"TooLong", many(1, 8193), false}, ListCase{"EmptyItem", {""}, false},
                                           ListCase{"TabInside", {"a\tb"}, false},
                                           ListCase{"C1Control",
                                                    {"a\xC2\x85"
                                                     "b"},
                                                    false},
                                           ListCase{"TrailingSpace", {"a "}, false},
                                           ListCase{"IdeographicSpaceAtStart",
                                                    {"\xE3\x80\x80"
                                                     "a"},
                                                    false},
                                           ListCase{"Repeated", {"a", "b", "a"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Uppercase sorts before lowercase here because the order is that of the bytes: 'A' is 0x41, 'a'
// is 0x61 and 'b' is 0x62.
TEST(StringLists, GiveTheTextsInByteOrder) {
  const std::vector<std::string> items = {"b", "A", "a"};
  const auto set = validate_string_list(items);
  ASSERT_TRUE(set);
  EXPECT_EQ(std::vector<std::string>(set->begin(), set->end()), (std::vector<std::string>{"A", "a", "b"}));
}

TEST(TagSets, CompareTheKeysOfWellFormedLists) {
  using L = std::vector<std::string>;
  EXPECT_TRUE(same_tag_set(L{}, L{}));
  EXPECT_FALSE(same_tag_set(L{}, L{"a"}));
  EXPECT_TRUE(same_tag_set(L{"a", "b"}, L{"b", "a"}));
  // A list that fails validation equals nothing, not even an identical list; here the reason is
  // the repeated tag, and below it is the trailing space.
  EXPECT_FALSE(same_tag_set(L{"a", "a"}, L{"a", "a"}));
  EXPECT_FALSE(same_tag_set(L{"a "}, L{"a "}));
  // The platform may keep a tag in another spelling of the same key.
  EXPECT_TRUE(same_tag_set(L{"A"}, L{"a"}));
  // Both sides reduce to the keys "quality-of-life" and "ui": letters are lowercased, spaces
  // become hyphens, and the order of the list plays no part.
  EXPECT_TRUE(same_tag_set(L{"Quality of Life", "UI"}, L{"ui", "quality-of-life"}));
  EXPECT_FALSE(same_tag_set(L{"Quality of Life"}, L{"quality-of-life", "ui"}));
  // Case folding does not reach the accented letter, so these two spellings remain different keys.
  EXPECT_FALSE(same_tag_set(L{"Éclair"}, L{"éclair"}));
}

records::PublishedPlugin good_plugin() {
  return records::PublishedPlugin{.id = 7,
                                  .release_id = 70,
                                  .slug = "demo-game",
                                  .version = "1.4.0",
                                  .tags = {"Demo Game"},
                                  .hidden = false,
                                  .name = "Demo",
                                  .reason = ""};
}

TEST(PublishedPlugins, BoundsOfIdsTagsNameAndReason) {
  // The unchanged record has to pass first; otherwise the refusals below would prove nothing about
  // the field that was changed.
  EXPECT_TRUE(check_published_plugin(good_plugin()));
  auto p = good_plugin();
  p.release_id = kMaxPlatformId;
  EXPECT_TRUE(check_published_plugin(p));
  p.release_id = kMaxPlatformId + 1;
  EXPECT_FALSE(check_published_plugin(p));
  // Starting again from the good record matters, because the release id that is out of range would
  // otherwise make every later refusal succeed for the wrong reason.
  p = good_plugin();
  p.id = 0;
  EXPECT_FALSE(check_published_plugin(p));
  p = good_plugin();
  p.tags = many(256, 4);
  EXPECT_TRUE(check_published_plugin(p));
  p.tags = many(257, 4);
  EXPECT_FALSE(check_published_plugin(p));
  p = good_plugin();
  p.name = std::string(8192, 'n');
  EXPECT_TRUE(check_published_plugin(p));
  p.name.push_back('n');
  EXPECT_FALSE(check_published_plugin(p));
  p = good_plugin();
  p.reason = std::string(65536, 'r');
  EXPECT_TRUE(check_published_plugin(p));
  p.reason.push_back('r');
  EXPECT_FALSE(check_published_plugin(p));
  p = good_plugin();
  p.slug = "Demo-Game";
  EXPECT_FALSE(check_published_plugin(p));
}

// Unknown keys are ignored and a missing name or reason reads as empty, but `hidden` is required:
// the second text differs in lacking it and is refused.
TEST(PlatformRecords, ReadLenientlyAboutKeysAndStrictlyAboutForms) {
  auto plugin = json::read_record<records::PublishedPlugin>(
      R"({"id":1,"releaseId":2,"slug":"a","version":"1.0.0","tags":[],"hidden":false,"extra":3})");
  ASSERT_TRUE(plugin) << plugin.error().display();
  EXPECT_EQ(plugin->name, "");
  EXPECT_EQ(plugin->reason, "");
  EXPECT_FALSE(
      json::read_record<records::PublishedPlugin>(R"({"id":1,"releaseId":2,"slug":"a","version":"1.0.0","tags":[]})"));

  const std::string item = R"({"id":1,"releaseId":2,"slug":"a","version":"1.0.0","tags":[],"hidden":true})";
  auto page = json::read_record<records::Page>("{\"items\":[" + item + "],\"total\":1}");
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->items.size(), 1u);
  // A record may also be written as an array of its fields in order, so the outer brackets are the
  // page and the inner ones its items. An empty outer array lacks the items and is refused, as is
  // a repeated "items" key in the object form.
  EXPECT_TRUE(json::read_record<records::Page>("[[" + item + "]]"));
  EXPECT_FALSE(json::read_record<records::Page>("[]"));
  EXPECT_FALSE(json::read_record<records::Page>("[[],[]]"));
  EXPECT_FALSE(json::read_record<records::Page>(R"({"items":[],"items":[]})"));

  EXPECT_TRUE(json::read_record<records::OwnPluginTexts>(R"({"adapter":"{}","skill":"s","tags":["t"]})"));
  EXPECT_TRUE(json::read_record<records::OwnPluginTexts>(R"(["{}","s",["t"]])"));
  // Unlike the platform's plug-in record, this one refuses a key it does not know.
  EXPECT_FALSE(json::read_record<records::OwnPluginTexts>(R"({"adapter":"{}","skill":"s","tags":[],"more":1})"));
}

// Other rows of the slug "demo-game", with their credential bindings, against the record begun.
class ConflictRules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  // Inserts one row under the slug that the begun record also uses. Without a binding the preview
  // is stored as an empty object, so the row has no snapshot; `remote_id` becomes a remote record
  // holding nothing but that id.
  void row(const std::string& id, const std::string& state, const std::string& version, std::optional<std::int64_t> target,
           std::optional<std::string> binding, std::optional<std::int64_t> remote_id) {
    nlohmann::json preview = nlohmann::json::object();
    if (binding) preview["snapshot"] = {{"credentialBinding", *binding}};
    db::Value remote;
    if (remote_id) remote = nlohmann::json{{"id", *remote_id}}.dump();
    auto locked = db_->lock();
    ASSERT_TRUE(locked->execute(
        "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,state,remote_json,"
        "created_at,updated_at) VALUES (?1,?2,'d','demo-game',?3,?4,?5,?6,'t','t')",
        {id, preview.dump(), version, db::Value(target), state, remote}));
  }
  // Runs the check for a record with id "me" and credential "mine" without inserting it. `own` is
  // the account's plug-in as the platform reports it, and `with_snapshot` false leaves the record
  // with no credential to compare.
  Status begin(const std::string& version, std::optional<std::int64_t> target,
               const std::optional<records::PublishedPlugin>& own, bool with_snapshot = true) {
    records::PublicationRecord record;
    record.id = "me";
    record.preview.slug = "demo-game";
    record.preview.version = version;
    if (target) record.preview.target = records::ReleaseTarget{*target};
    if (with_snapshot) record.preview.snapshot = records::PublicationSnapshot{.credential_binding = "mine"};
    auto locked = db_->lock();
    return check_manager_publication_conflicts(locked.conn(), record, own);
  }
  static records::PublishedPlugin own(std::int64_t id, const std::string& version) {
    auto p = good_plugin();
    p.id = id;
    p.version = version;
    return p;
  }

  // Declared before the database because members are destroyed in reverse order, so the database
  // goes before the directory that holds its file.
  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(ConflictRules, APendingRowBlocksUnlessAnotherCredentialRecordedItForAnotherPlugin) {
  row("p", "pending", "1.0.0", std::nullopt, "mine", std::nullopt);
  // The pending row has version 1.0.0 and the new one 1.0.1, so a different version does not lift
  // the block.
  EXPECT_EQ(begin("1.0.1", std::nullopt, std::nullopt).error(), AppError::conflict(std::string(kPublishingNowText)));
  EXPECT_EQ(begin("1.0.1", std::nullopt, std::nullopt, false).error(), AppError::conflict(std::string(kPublishingNowText)));
}

TEST_F(ConflictRules, RowsOfAnotherCredentialArePassedOverOnlyWithASnapshot) {
  row("p", "pending", "1.0.0", std::nullopt, "theirs", std::nullopt);
  EXPECT_TRUE(begin("1.0.1", std::nullopt, std::nullopt));
  EXPECT_FALSE(begin("1.0.1", std::nullopt, std::nullopt, false));
  // Unless it belongs to the account's own plug-in.
  row("q", "pending", "1.0.0", 7, "theirs", std::nullopt);
  EXPECT_FALSE(begin("1.5.0", 7, own(7, "1.4.0")));
}

TEST_F(ConflictRules, AnUnknownRowIsPassedOverOnlyWhenThePlatformIsAlreadyPastIt) {
  row("u", "unknown", "1.4.0", 7, "mine", std::nullopt);
  // Passes because both comparisons hold: the platform's 1.4.0 has reached the row's 1.4.0, and
  // 1.4.1 is above the platform. The refusals below take away one condition at a time, the first
  // by having no platform record at all.
  EXPECT_TRUE(begin("1.4.1", 7, own(7, "1.4.0")));
  const AppError unconfirmed = AppError::conflict(std::string(kUnconfirmedPublicationText));
  EXPECT_EQ(begin("1.4.1", 7, std::nullopt).error(), unconfirmed);
  EXPECT_EQ(begin("1.4.1", 7, own(7, "1.3.0")).error(), unconfirmed);  // the row is above the platform
  EXPECT_EQ(begin("1.4.0", 7, own(7, "1.4.0")).error(), unconfirmed);  // this one is not above it
}

TEST_F(ConflictRules, ACompletedRowBlocksForItsOwnPluginOrAnUnknownOwner) {
  row("c", "completed", "1.0.0", std::nullopt, "mine", 7);
  // The same row gives three outcomes: with no known plug-in the account's record blocks, with
  // plug-in 7 the version counts as published, and with plug-in 8 the row belongs to another
  // plug-in and is passed over.
  EXPECT_EQ(begin("1.0.0", std::nullopt, std::nullopt).error(), AppError::conflict(std::string(kAlreadyRecordedText)));
  EXPECT_EQ(begin("1.0.0", std::nullopt, own(7, "1.0.0")).error(), AppError::conflict(std::string(kVersionPublishedText)));
  EXPECT_TRUE(begin("1.0.0", std::nullopt, own(8, "1.0.0")));
  // A release looks only at completed rows of its own version.
  EXPECT_TRUE(begin("1.0.1", 7, own(7, "1.0.0")));
}

TEST_F(ConflictRules, TheRecordBegunIsNeverItsOwnConflict) {
  // The row shares the id "me" with the record begun; under another id the same pending row would
  // block, as the row "p" does above.
  row("me", "pending", "1.0.0", std::nullopt, "mine", std::nullopt);
  EXPECT_TRUE(begin("1.0.0", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace vlm::manager_publication
