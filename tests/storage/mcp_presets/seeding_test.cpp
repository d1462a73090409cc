// The presets seeded into a real manager.db at every start, and the Playwright preset's output
// folder in the data root, before and after the data root moves.
#include "storage/mcp_presets/seeding.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/temp_dir.hpp"
#include "storage/mcp_presets/playwright.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp_presets {
namespace {

// Opens a real manager.db in a fresh temporary data root for each test and leaves it unseeded, so
// a test decides when the presets go in and what the table holds before that.
class PresetSeeding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output folder is compared as text, so symbolic links in the temporary path are resolved
    // first. The "data" part is added afterwards because canonical() needs a path that exists.
    root_ = std::filesystem::canonical(tmp_.path()) / "data";
    auto db = schema::open_manager_db(root_ / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }
  // id|enabled|builtin|command of every row, in insertion order.
  std::vector<std::string> rows() {
    // The lock lasts for this one query. The seeding calls take the whole database rather than a
    // connection, so they run while no guard of the test is alive.
    auto guard = db_->lock();
    return guard
        ->query_all("SELECT id||'|'||enabled||'|'||builtin||'|'||coalesce(command,'-') FROM mcp_servers ORDER BY rowid", {},
                    [](const db::Row& row) { return row.get<std::string>(0); })
        .value();
  }
  void execute(const std::string& sql, const db::Params& params = {}) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute(sql, params));
  }
  std::string output_dir() const { return (root_ / "downloads" / "Playwright").string(); }

  vlm::testing::TempDir tmp_;
  std::filesystem::path root_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(PresetSeeding, AFreshDatabaseGetsTheEightPresetsSwitchedOff) {
  ASSERT_TRUE(seed_builtin_mcp_servers(*db_));
  // The first two presets have no command, which the query shows as "-". The middle fields 0 and 1
  // say switched off and built-in.
  EXPECT_EQ(rows(), (std::vector<std::string>{"marrowick_http|0|1|-", "marrowick_oruvo|0|1|-",
                                              "playwright|0|1|vlm-playwright", "markitdown|0|1|uvx", "modio|0|1|uvx",
                                              "curseforge|0|1|uvx", "gamebanana|0|1|uvx", "nexusmods|0|1|uvx"}));
  auto guard = db_->lock();
  const auto playwright = mcp_servers::select_mcp_servers(guard.conn(), "playwright").value();
  EXPECT_EQ(playwright.args, playwright_default_args(output_dir()));
}

TEST_F(PresetSeeding, ExistingRowsStayAndMissingPresetsComeBack) {
  ASSERT_TRUE(seed_builtin_mcp_servers(*db_));
  execute("UPDATE mcp_servers SET enabled=1 WHERE id='modio'");
  // Two presets go, but just one id stays free: the insert below takes "playwright" again, so the
  // next seeding finds that id in use and "gamebanana" missing.
  execute("DELETE FROM mcp_servers WHERE id IN ('gamebanana','playwright')");
  // The user's own server under a preset's id.
  execute(
      "INSERT INTO mcp_servers(id,name,transport,command,args_json,enabled,builtin,created_at) "
      "VALUES ('playwright','Mine','stdio','/usr/bin/mine','[]',1,0,'t')");
  ASSERT_TRUE(seed_builtin_mcp_servers(*db_));
  const auto after = rows();
  // Eight rows less two deleted plus one of the user's makes seven; seeding adds gamebanana and
  // makes eight.
  EXPECT_EQ(after.size(), 8u);
  EXPECT_NE(std::ranges::find(after, "modio|1|1|uvx"), after.end());
  EXPECT_NE(std::ranges::find(after, "playwright|1|0|/usr/bin/mine"), after.end());
  // A preset that comes back is a new row with the highest rowid, so it lands last and not in its
  // old place, and it is switched off again.
  EXPECT_EQ(after.back(), "gamebanana|0|1|uvx");
}

TEST_F(PresetSeeding, ThePlaywrightOutputFolderIsKnownOnlyWhileThePresetIsUntouched) {
  // With no playwright row the answer is an empty value, not an error.
  EXPECT_EQ(default_playwright_output_dir(*db_).value(), std::nullopt);
  ASSERT_TRUE(seed_builtin_mcp_servers(*db_));
  EXPECT_EQ(default_playwright_output_dir(*db_).value(), output_dir());
  execute(R"(UPDATE mcp_servers SET args_json='["--browser=firefox"]' WHERE id='playwright')");
  EXPECT_EQ(default_playwright_output_dir(*db_).value(), std::nullopt);
}

TEST_F(PresetSeeding, RelocationMovesOnlyTheUntouchedPreset) {
  ASSERT_TRUE(seed_builtin_mcp_servers(*db_));
  // A digest is planted so that the check below can tell a cleared one from one that was never
  // there.
  execute("UPDATE mcp_servers SET startup_digest=X'AA' WHERE id='playwright'");
  // A sibling of the data root. It is not created here: the relocation is given both paths and the
  // test looks at the stored arguments.
  const std::filesystem::path moved = std::filesystem::path(root_).replace_filename("moved");
  {
    // The guard sits in its own block because execute() below takes the lock itself.
    auto guard = db_->lock();
    ASSERT_TRUE(relocate_playwright_output_dir(guard.conn(), root_, moved));
    const auto playwright = mcp_servers::select_mcp_servers(guard.conn(), "playwright").value();
    EXPECT_EQ(playwright.args, playwright_default_args((moved / "downloads" / "Playwright").string()));
    // The arguments are part of what was confirmed for start-up, so the confirmation goes when
    // they are rewritten.
    EXPECT_EQ(guard->query_scalar<bool>("SELECT startup_digest IS NULL FROM mcp_servers WHERE id='playwright'").value(),
              true);
  }
  // A row the user changed stays where it is.
  execute(R"(UPDATE mcp_servers SET args_json='["--browser=firefox"]' WHERE id='playwright')");
  auto guard = db_->lock();
  // The way back, from moved to root_. The stored arguments are not the default ones for moved, so
  // the row does not count as untouched.
  ASSERT_TRUE(relocate_playwright_output_dir(guard.conn(), moved, root_));
  EXPECT_EQ(guard->query_scalar<std::string>("SELECT args_json FROM mcp_servers WHERE id='playwright'").value(),
            R"(["--browser=firefox"])");
}

}  // namespace
}  // namespace vlm::mcp_presets
