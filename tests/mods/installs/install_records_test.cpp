// Reading install rows of a real manager.db into summaries: what each column may hold, how a
// damaged row ends the listing, and loading one install by id.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "install_db.hpp"
#include "mods/installs/install_records.hpp"

namespace vlm::installs {
namespace {

using testing::InstallDb;
using testing::kGame;
using testing::kOtherGame;

// Checks how rows of the installs table become summaries, at three levels. The parameterised cases
// read one row through list_install_rows, where a damaged row carries its own error beside its id.
// The listing tests then show list_install_records turning one such error into the failure of the
// whole list, and the load tests show load_install_record answering for a single id. Each test
// seeds its own InstallDb, so no rows pass between them. A last test pins the JSON text of a
// summary.
struct RowCase {
  std::string name;
  // The four column values are db::Value rather than strings so that a case can store NULL, a blob
  // or text that is not UTF-8.
  db::Value version;
  db::Value root;
  db::Value files;
  db::Value metadata;
  // Expected: the error kind, or the values read.
  std::optional<ErrorKind> error;
  // From here on the values matter only to cases without an error; a refused row stops at the
  // error check, so such cases leave them at their defaults.
  std::optional<std::string> version_read;
  std::string root_read;
  std::string metadata_read;
  bool origin_read = false;
  std::size_t file_count = 0;
};

// gtest finds this by argument-dependent lookup and prints the case name on failure instead of the
// raw bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

class InstallRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(InstallRow, ReadsOrRefusesTheRow) {
  const auto& c = GetParam();
  InstallDb store;
  store.exec(
      "INSERT INTO installs (id,game_id,name,version,source,status,install_root,files_json,metadata_json,"
      "installed_at,updated_at) VALUES ('i1',?1,'Mod',?2,'local','enabled',?3,?4,?5,'t1','t1')",
      {kGame, c.version, c.root, c.files, c.metadata});
  // The listing itself succeeds even for a damaged row. The error sits in that row's summary, so
  // the id can still be read.
  auto rows = list_install_rows(store.db(), kGame, false);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  const auto& read = rows->front().summary;
  EXPECT_EQ(rows->front().id, "i1");
  if (c.error) {
    ASSERT_FALSE(read);
    // Only the kind is compared: ErrorKind::Db for a column of the wrong type, a NULL root or bad
    // text, ErrorKind::Json for text that does not parse or holds a refused value.
    EXPECT_EQ(read.error().kind(), *c.error) << read.error().display();
    return;
  }
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->version, c.version_read);
  EXPECT_EQ(read->install_root, c.root_read);
  // Metadata is compared as text after parsing, which shows the normal form: " [] " is read back
  // as "[]", and object keys come out sorted.
  EXPECT_EQ(read->metadata.text, c.metadata_read);
  // Separate from the metadata check because an incomplete origin counts as none while its JSON
  // stays in the metadata, as in the case without versionId.
  EXPECT_EQ(read->download_origin.has_value(), c.origin_read);
  EXPECT_EQ(read->files.size(), c.file_count);
  EXPECT_EQ(read->tag_ids, std::vector<std::string>());
  EXPECT_EQ(read->status, "enabled");
}

// Has no "before" member, so each case that uses it also shows that the member may be absent.
const std::string kFile = R"({"path":"/g/a.esp","sha256":"ab","size":3})";
// Keys are deliberately unsorted, with sourceId ahead of projectId; the plain case expects
// projectId first, so a reader that kept the stored order would fail.
const std::string kOrigin = R"({"downloadOrigin":{"artifactId":"a","sourceId":"s","projectId":"p","versionId":"v"}})";

// Values follow the field order of RowCase: name, four stored columns, expected error, then what
// is read. An empty {} in the error position means the row must be accepted. The generator at the
// end uses the name as the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRow,
    ::testing::Values(
        RowCase{"PlainRowKeysInAscendingOrder",
                "1.0",
                "/g",
                "[" + kFile + "]",
                kOrigin,
                {},
                "1.0",
                "/g",
                R"({"downloadOrigin":{"artifactId":"a","projectId":"p","sourceId":"s","versionId":"v"}})",
                true,
                1},
        RowCase{"NullVersion", std::nullopt, "/g", "[]", "{}", {}, std::nullopt, "/g", "{}", false, 0},
        RowCase{"NullInstallRoot", "1", std::nullopt, "[]", "{}", ErrorKind::Db},
        RowCase{"MetadataArray", "1", "/g", "[]", " [] ", {}, "1", "/g", "[]", false, 0},
        RowCase{"MetadataNumber", "1", "/g", "[]", "3", {}, "1", "/g", "3", false, 0},
        RowCase{"OriginWithoutVersionIsNullButKept",
                "1",
                "/g",
                "[]",
                R"({"downloadOrigin":{"artifactId":"a","sourceId":"s","projectId":"p"}})",
                {},
                "1",
                "/g",
                R"({"downloadOrigin":{"artifactId":"a","projectId":"p","sourceId":"s"}})",
                false,
                0},
        RowCase{"FileWithoutBefore", "1", "/g", "[" + kFile + "]", "{}", {}, "1", "/g", "{}", false, 1},
        RowCase{"TextAfterTheFileList", "1", "/g", "[] x", "{}", ErrorKind::Json},
        RowCase{"NegativeFileSize", "1", "/g", R"([{"path":"p","sha256":"s","size":-1}])", "{}", ErrorKind::Json},
        RowCase{"FractionalFileSize", "1", "/g", R"([{"path":"p","sha256":"s","size":1.5}])", "{}", ErrorKind::Json},
        RowCase{"MetadataNotJson", "1", "/g", "[]", "{", ErrorKind::Json},
        RowCase{"RootThatIsNotText", "1", db::Blob{0x2f, 0x67}, "[]", "{}", ErrorKind::Db},
        RowCase{"VersionNotUtf8", std::string("\xff"), "/g", "[]", "{}", ErrorKind::Db}),
    [](const auto& info) { return info.param.name; });

TEST(InstallRecordsList, ADamagedRowFailsTheWholeListing) {
  InstallDb store;
  store.add_install("old", kGame, "2026-01-01T00:00:00.000Z", "enabled");
  store.add_install("broken", kGame, "2026-01-02T00:00:00.000Z", "enabled", "[oops");
  // The same damage under another game. The listing of kGame alone must not meet it, which is what
  // lets the second listing succeed once "broken" is deleted.
  store.add_install("elsewhere", kOtherGame, "2026-01-04T00:00:00.000Z", "enabled", "[oops");
  auto listed = list_install_records(store.db(), kGame, false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Json);
  store.exec("DELETE FROM installs WHERE id='broken'");
  ASSERT_TRUE(list_install_records(store.db(), kGame, false));
  // An active install of another game is listed with the others, and so is its damage.
  auto with_others = list_install_records(store.db(), kGame, true);
  ASSERT_FALSE(with_others);
  EXPECT_EQ(with_others.error().kind(), ErrorKind::Json);
}

TEST(InstallRecordsList, AnInstallWithoutARootFailsTheWholeListing) {
  InstallDb store;
  store.add_install("fine", kGame, "2026-01-01T00:00:00.000Z", "enabled");
  // The last argument is the root, stored as NULL. Files and metadata are valid, so the root alone
  // causes the ErrorKind::Db below.
  store.add_install("rootless", kGame, "2026-01-02T00:00:00.000Z", "enabled", "[]", "{}", std::nullopt);
  auto listed = list_install_records(store.db(), kGame, false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Db);
  // Loading by id answers that row's own result.
  auto rootless = load_install_record(store.db(), "rootless");
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().kind(), ErrorKind::Db);
  ASSERT_TRUE(load_install_record(store.db(), "fine"));
  // Giving the row a root is enough to make the listing work again, with both installs in it.
  store.exec("UPDATE installs SET install_root='/games/a' WHERE id='rootless'");
  auto repaired = list_install_records(store.db(), kGame, false);
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(repaired->size(), 2u);
}

TEST(InstallRecordsList, ListsNewestFirstWithNamesAndTags) {
  InstallDb store;
  store.add_install("old", kGame, "2026-01-01T00:00:00.000Z", "enabled");
  store.add_install("new", kGame, "2026-01-03T00:00:00.000Z", "enabled");
  // Shares its time with "new" to pin the order of ties: "same_time" must come first. Both a
  // descending id and later insertion would give that order, so this data does not tell the two
  // apart.
  store.add_install("same_time", kGame, "2026-01-03T00:00:00.000Z", "enabled");
  store.add_install("elsewhere", kOtherGame, "2026-01-04T00:00:00.000Z", "enabled");
  // The display name replaces the name stored in the install row; only "old" has one.
  store.exec("INSERT INTO install_organizations (install_id,display_name) VALUES ('old','Renamed')");
  store.exec(
      "INSERT INTO mod_tags (id,game_id,name,name_key,color) VALUES ('t2',?1,'b','b','red'),"
      "('t1',?1,'a','a','red')",
      {kGame});
  // Linked as t2, then t1, but expected as t1, t2, so the tags are sorted rather than returned as
  // inserted. Their names sort the same way as their ids.
  store.exec("INSERT INTO install_mod_tags (install_id,tag_id) VALUES ('old','t2'),('old','t1')");

  auto listed = list_install_records(store.db(), kGame, false);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ids;
  for (const auto& summary : *listed) ids.push_back(summary.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"same_time", "new", "old"}));
  EXPECT_EQ(listed->back().name, "Renamed");
  EXPECT_EQ(listed->back().tag_ids, (std::vector<std::string>{"t1", "t2"}));

  auto with_others = list_install_records(store.db(), kGame, true);
  ASSERT_TRUE(with_others) << with_others.error().display();
  ASSERT_EQ(with_others->size(), 4u);
  // Its time is the latest of the four, so the other game's install is sorted in by time and not
  // appended after those of kGame.
  EXPECT_EQ(with_others->front().id, "elsewhere");
}

TEST(InstallRecordsList, InstallWithoutLinksKeepsItsStoredStatus) {
  InstallDb store;
  // No transaction is linked to this install, so there is nothing to derive a status from and the
  // stored "purged" must come through. The linked one reads "enabled" from its committed
  // transaction.
  store.add_install("purged", kGame, "t", "purged");
  store.add_linked_install("linked", kGame, "committed");
  auto listed = list_install_records(store.db(), kGame, false);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& summary : *listed) {
    EXPECT_EQ(summary.status, summary.id == "purged" ? "purged" : "enabled") << summary.id;
  }
}

TEST(InstallRecordLoad, AnswersTheDamagedRowsOwnErrorAndNotFoundForAnUnknownId) {
  InstallDb store;
  store.add_install("broken", kGame, "t", "enabled", "[oops");
  store.add_linked_install("fine", kGame, "committed");
  auto broken = load_install_record(store.db(), "broken");
  ASSERT_FALSE(broken);
  // The damaged row reports its own JSON error, while "fine" in the same table still loads:
  // loading by id does not depend on the other rows.
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
  auto fine = load_install_record(store.db(), "fine");
  ASSERT_TRUE(fine) << fine.error().display();
  EXPECT_EQ(fine->status, "enabled");
  auto missing = load_install_record(store.db(), "nothing");
  ASSERT_FALSE(missing);
  // Compares the whole error, so the text must be built from the requested id and not just have
  // the right kind.
  EXPECT_EQ(missing.error(), AppError::not_found("nothing"));
}

TEST(InstallRecordLoad, AnInstallOfAnUnregisteredGameFailsWithTheGameError) {
  InstallDb store;
  store.add_install("orphan", "game_gone", "t", "enabled");
  auto orphan = load_install_record(store.db(), "orphan");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::NotFound);
  // An unknown install is also NotFound, with its id as the subject. The kind alone could not tell
  // the two apart; the differing text shows that the game is what was not found.
  EXPECT_NE(orphan.error().text(), "orphan");
}

TEST(InstallSummaryText, WritesEveryKeyInRecordOrderWithNulls) {
  // Fields are set in a different order from the expected output, and version, origin and tags
  // stay unset. The text must therefore follow the record's own order and write null or [] for
  // what is empty.
  records::InstallSummary summary;
  summary.install_root = "/g";
  summary.id = "i";
  summary.game_id = "g";
  summary.name = "n";
  summary.source = "local";
  summary.status = "enabled";
  // RawJson is written as it stands: the output holds "metadata":{} and not a quoted string.
  summary.metadata = json::RawJson{"{}"};
  summary.installed_at = "t";
  summary.files.push_back(records::InstalledFile{"/g/a", "ab", 2, std::nullopt});
  EXPECT_EQ(json::write(summary),
            R"({"tagIds":[],"id":"i","gameId":"g","name":"n","version":null,"source":"local","downloadOrigin":null,)"
            R"("status":"enabled","installRoot":"/g","files":[{"path":"/g/a","sha256":"ab","size":2,"before":null}],)"
            R"("metadata":{},"installedAt":"t"})");
}

}  // namespace
}  // namespace vlm::installs
