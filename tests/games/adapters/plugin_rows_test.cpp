// The plug-in list and the retirement of built-in adapters, over a real manager.db and data root.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "fakes/temp_dir.hpp"
#include "games/adapters/plugin_list.hpp"
#include "games/adapters/retire.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::read_file;
using vlm::testing::write_file;

const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

// The database file lies inside the same data root as the plug-in and backup folders, so a test
// can follow one retirement through rows and files together. roots_ has to be filled first,
// because the database path is built from it.
class PluginRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_.path() / "data");
    ASSERT_TRUE(roots) << roots.error().debug();
    roots_ = *roots;
    auto opened = schema::open_manager_db(roots_.data_root / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
  }
  // Locks for one statement and lets go on return. The functions under test receive the database
  // itself and not a locked connection, so no lock may be left over from the setup.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = db_->lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug() << " in " << sql;
  }
  // Version 1.0.0, the enabled switch and package_updated_at are the same on each row. A summary
  // that lacks its time or cover therefore owes that to the manifest, the validated flag or the
  // mismatch a test sets up.
  void insert_plugin(const std::string& slug, const std::string& name, const std::string& source,
                     const std::string& adapter_json, bool validated, const std::string& install_path = "/p") {
    exec(
        "INSERT INTO plugins(slug,name,game_name,version,description,source,enabled,validated,install_path,"
        "adapter_json,created_at,updated_at,package_updated_at) VALUES (?1,?2,'Demo Game','1.0.0','d',?3,1,?4,?5,?6,"
        "'t','t','2026-12-01T00:00:00.000Z')",
        {slug, name, source, validated, install_path, adapter_json});
  }
  // The time 't' is a marker: any real update replaces it, so a test can see whether the row was
  // touched. The id serves as the slug too.
  void insert_game(const std::string& id, const std::string& slug) {
    exec(
        "INSERT INTO games(id,name,slug,root_path,adapter_slug,adapter_version,created_at,updated_at) "
        "VALUES (?1,'Game',?1,?2,?3,'1.0.0','t','t')",
        {id, "/games/" + id, slug});
  }
  json demo() const { return json::parse(read_file(kDemo / "adapter.json")); }

  vlm::testing::TempDir dir_;
  storage_location::ManagedRoots roots_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(PluginRows, ListsSummariesInTheirOwnKeyOrder) {
  // The demo manifest with one complete server entry added. Of that entry only the name shows up
  // in the summary.
  json with_server = demo();
  with_server["mcpServers"] = json::array({{{"id", "demo-tool"},
                                            {"name", "Demo tool"},
                                            {"description", "d"},
                                            {"transport", "stdio"},
                                            {"command", "node"},
                                            {"args", json::array()},
                                            {"url", nullptr},
                                            {"credentialUrl", nullptr},
                                            {"bearerToken", false},
                                            {"envSecrets", json::array()}}});
  insert_plugin("demo-game", "Demo", "external", with_server.dump(), true);
  auto rows = read_plugin_rows(*db_);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 1u);
  // Compares the written text and not parsed values, because key order is part of what is tested.
  // nlohmann::json sorts its keys, so the order seen here cannot come from the stored manifest.
  EXPECT_EQ(vlm::json::write((*rows)[0]),
            R"({"slug":"demo-game","name":"Demo","gameName":"Demo Game","version":"1.0.0","description":"d",)"
            R"("source":"external","hasCloudEvidence":false,"enabled":true,"validated":true,"installPath":"/p",)"
            R"("coverUrl":"https://images.example.org/demo-game/cover.png","updatedAt":"2026-12-01T00:00:00.000Z",)"
            R"("mcpServerNames":["Demo tool"]})");
}

TEST_F(PluginRows, HidesWhatAnUnvalidatedBrokenOrMismatchedRowClaims) {
  // The slug is changed to match its row, so that the port in the cover address is the only thing
  // wrong with this manifest.
  json port_cover = demo();
  port_cover["slug"] = "port-cover";
  port_cover["coverUrl"] = "https://images.example.org:8443/c.png";
  json other_version = demo();
  other_version["slug"] = "old-version";
  // The row says 1.0.0, so this manifest describes another version than the one registered, and
  // nothing it claims may be shown.
  other_version["version"] = "0.9.0";
  insert_plugin("a-unvalidated", "A", "external", read_file(kDemo / "adapter.json"), false);
  insert_plugin("broken", "B", "external", "{", true);
  insert_plugin("port-cover", "C", "external", port_cover.dump(), true);
  insert_plugin("old-version", "D", "external", other_version.dump(), true);
  auto rows = read_plugin_rows(*db_);
  ASSERT_TRUE(rows) << rows.error().debug();
  // Rows with faults are still listed; they lose only what would have come from their manifest.
  ASSERT_EQ(rows->size(), 4u);
  for (const auto& row : *rows) {
    EXPECT_FALSE(row.cover_url) << row.slug;
    EXPECT_TRUE(row.mcp_server_names.empty()) << row.slug;
  }
  EXPECT_EQ((*rows)[0].slug, "a-unvalidated");
  EXPECT_FALSE((*rows)[0].updated_at);  // package_updated_at is set but the row is not validated
  // By slug, by name and by insertion alike the second row is "broken": an unreadable manifest
  // hides the cover, but the time comes from the row and stays.
  EXPECT_TRUE((*rows)[1].updated_at);
}

TEST_F(PluginRows, CloudEvidenceNeedsACompleteMatchingPublication) {
  insert_plugin("demo-game", "Demo", "external", read_file(kDemo / "adapter.json"), true);
  // Everything that both calls share is already in order: the state is completed and the two
  // digests are equal. Only the remote JSON decides the outcome.
  const auto publish = [&](const std::string& id, const std::string& remote) {
    exec(
        "INSERT INTO manager_publications(id,preview_json,digest,slug,version,approved_digest,remote_json,state,"
        "created_at,updated_at) VALUES (?1,'{}','d1','demo-game','1.0.0','d1',?2,'completed','t','t')",
        {id, remote});
  };
  // Slug, version and id match, but there is no releaseId, so this does not count as evidence.
  publish("no-release", R"({"slug":"demo-game","version":"1.0.0","id":7})");
  auto rows = read_plugin_rows(*db_);
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[0].has_cloud_evidence);
  // Added beside the incomplete publication, not in its place: one complete record is enough, and
  // the other does not spoil it.
  publish("complete", R"({"slug":"demo-game","version":"1.0.0","id":7,"releaseId":3})");
  rows = read_plugin_rows(*db_);
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[0].has_cloud_evidence);
}

TEST_F(PluginRows, RetirementMovesTheFolderUnbindsGamesAndIsDoneOnce) {
  const fs::path package = roots_.plugins_dir() / "games" / "old-builtin";
  write_file(package / "adapter.json", "{}");
  insert_plugin("old-builtin", "Old", "builtin", "{}", true, package.string());
  // A row whose folder was never created. Retirement must still succeed and drop the row,
  // otherwise one missing folder would block all the others.
  insert_plugin("gone-builtin", "Gone", "builtin", "{}", true, (roots_.plugins_dir() / "games" / "gone-builtin").string());
  insert_plugin("kept", "Kept", "external", "{}", true);
  exec("INSERT INTO skills(name,description,location,source,created_at) VALUES ('old-builtin','d','/l','builtin','t')");
  // One game on the retired adapter and one on an external adapter, to show that only the first
  // loses its binding.
  insert_game("g1", "old-builtin");
  insert_game("g2", "kept");

  ASSERT_TRUE(retire_builtin_adapters(*db_, roots_));
  EXPECT_FALSE(fs::exists(package));
  std::vector<fs::path> retired;
  for (const auto& entry : fs::directory_iterator(roots_.backups_dir() / "retired-adapters"))
    retired.push_back(entry.path());
  // Two adapters were retired but only one had a folder to move, so there is one entry.
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_TRUE(retired[0].filename().string().starts_with("old-builtin-"));
  // The 12 characters of the prefix plus a suffix of 36 make a name of 48.
  EXPECT_EQ(retired[0].filename().string().size(), std::string("old-builtin-").size() + 36);
  // The folder was moved with its content, not deleted and made anew.
  EXPECT_EQ(read_file(retired[0] / "adapter.json"), "{}");

  {
    // The lock lives in its own block, so it is gone before retirement runs a second time on the
    // same database.
    auto locked = db_->lock();
    EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT count(*) FROM plugins"), 1);
    EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT count(*) FROM skills"), 0);
    // One count checks it all for g1: slug and version are both cleared, and updated_at is no
    // longer the marker 't'.
    EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT count(*) FROM games WHERE adapter_slug IS NULL AND "
                                                 "adapter_version IS NULL AND id='g1' AND updated_at<>'t'"),
              1);
    EXPECT_EQ(locked->query_scalar<std::string>("SELECT adapter_slug FROM games WHERE id='g2'"), std::string("kept"));
  }

  ASSERT_TRUE(retire_builtin_adapters(*db_, roots_));  // a second start finds nothing to do
  // A default-constructed directory_iterator is the end, so the distance is the number of entries.
  // It is still 1, as the second run moved nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(roots_.backups_dir() / "retired-adapters"), fs::directory_iterator()), 1);
}

TEST_F(PluginRows, AFailedRetirementLeavesEveryRow) {
  insert_plugin("first-builtin", "A", "builtin", "{}", true);
  // The capital letters make this slug invalid, while first-builtin is acceptable on its own. Both
  // rows must survive, because retirement applies to all built-in adapters or to none.
  insert_plugin("Bad-Slug", "B", "builtin", "{}", true);
  insert_game("g1", "first-builtin");
  auto outcome = retire_builtin_adapters(*db_, roots_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "无效或保留的适配包 slug: Bad-Slug");
  auto locked = db_->lock();
  EXPECT_EQ(locked->query_scalar<std::int64_t>("SELECT count(*) FROM plugins"), 2);
  EXPECT_EQ(locked->query_scalar<std::string>("SELECT adapter_slug FROM games WHERE id='g1'"), std::string("first-builtin"));
  // A transaction left open would take in later writes on this connection, so the failure must
  // have ended it as well as kept the rows.
  EXPECT_FALSE(locked->in_transaction());
}

}  // namespace
}  // namespace vlm::adapters
