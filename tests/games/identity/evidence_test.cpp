// Stored identity searches read back as evidence: the keyed tag, the binding to the row, the age
// window and the bounds, over a real manager.db.
#include <gtest/gtest.h>

#include <chrono>

#include "core/json/record.hpp"
#include "core/util/time.hpp"
#include "fakes/temp_dir.hpp"
#include "games/identity/evidence.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::game_identity {
namespace {

using namespace std::chrono_literals;

// Opens a real database for each test and seals searches with a key the test holds, so a test can
// edit the stored row or change the key between storing and loading.
class Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(dir_.path() / "manager.db");
    ASSERT_TRUE(db) << db.error().debug();
    db_.emplace(std::move(*db));
    key_.fill(7);
  }
  // Stores a sealed search made `age` ago and returns its id.
  std::string store(util::Clock::duration age, std::size_t candidates = 2) {
    GameIdentitySearch search;
    search.root_path = "/games/quest";
    search.fingerprint = std::string(64, 'a');
    search.query = "Quest game";
    search.message = "m";
    for (std::size_t i = 0; i < candidates; ++i) search.candidates.push_back({"n", "t", "https://example.org/", "s"});
    search.created_at = util::format_timestamp_offset(util::Clock::now() - age);
    search.provider = "bing";
    // Sealing comes after all other fields are set, because the tag has to match the evidence as
    // stored. It also completes the id, which the insert below and the callers use.
    seal_identity_search(key_, search, "identity_" + std::string(32, '0'));
    auto locked = db_->lock();
    // The root path, fingerprint, query and time are stored twice, in columns of their own and
    // inside the JSON. That duplication lets loading notice a row whose columns no longer match
    // its evidence.
    EXPECT_TRUE(locked->execute(
        "INSERT INTO game_identity_searches(id,root_path,fingerprint,query,evidence_json,created_at) "
        "VALUES (?1,?2,?3,?4,?5,?6)",
        {search.id, search.root_path, search.fingerprint, search.query, json::write(search), search.created_at}));
    return search.id;
  }
  // An empty string means the search loaded. The lock is taken here anew, after store has released
  // its own, so the two calls can be nested in one expression.
  std::string load_error(const std::string& id) {
    auto locked = db_->lock();
    auto loaded = load_identity_search(locked.conn(), key_, id);
    return loaded ? std::string() : loaded.error().text();
  }
  void exec(const std::string& sql, const db::Params& params) {
    auto locked = db_->lock();
    ASSERT_TRUE(locked->execute(sql, params));
  }

  testing::TempDir dir_;
  // Optional because the database is opened only in SetUp. It is declared after the directory, so
  // it is destroyed, and the file closed, before the directory goes.
  std::optional<db::ManagerDb> db_;
  EvidenceKey key_{};
};

TEST_F(Evidence, AFreshSearchLoadsAndItsIdHas106Characters) {
  const std::string id = store(1min);
  // The base id is 9 + 32 = 41 characters, so sealing adds the other 65.
  EXPECT_EQ(id.size(), 106u);
  EXPECT_EQ(load_error(id), "");
}

TEST_F(Evidence, TheAgeWindowIsOneDayAndNeverTheFuture) {
  // One minute inside the limit leaves room for a slow run. The next case needs no such margin,
  // since a search stored at exactly 24 hours is already a little older when it is loaded.
  EXPECT_EQ(load_error(store(23h + 59min)), "");
  EXPECT_EQ(load_error(store(24h)), "搜索证据已过期，请重新搜索");
  EXPECT_EQ(load_error(store(-1min)), "搜索证据已过期，请重新搜索");
}

TEST_F(Evidence, EditsAreCaughtWhereverTheyAre) {
  const std::string id = store(1min);
  // Changes the JSON only, so the tag no longer fits it.
  exec(
      "UPDATE game_identity_searches SET evidence_json=replace(evidence_json,'example.org','attacker.example') "
      "WHERE id=?1",
      {id});
  EXPECT_EQ(load_error(id), "Search evidence was modified");
  const std::string second = store(1min);
  // Changes the column only. The JSON still verifies against its tag, so it is the comparison with
  // the row that fails, with a different text.
  exec("UPDATE game_identity_searches SET query='Other game' WHERE id=?1", {second});
  EXPECT_EQ(load_error(second), "Search evidence binding mismatch");
  const std::string third = store(1min);
  key_.fill(8);
  EXPECT_EQ(load_error(third), "Search evidence was modified") << "another key does not verify the tag";
}

TEST_F(Evidence, BoundsOfIdsAndCandidates) {
  // 129 characters are refused as malformed, whereas a short unknown id gets the text for a
  // missing search.
  EXPECT_EQ(load_error(std::string(129, 'x')), "Invalid search ID");
  EXPECT_EQ(load_error("identity_unknown"), "搜索证据不存在或已被替换，请重新搜索");
  // Six candidates are sealed properly, so the tag is valid and the refusal is for their number
  // alone.
  EXPECT_EQ(load_error(store(1min, 6)), "Too many candidates");
}

}  // namespace
}  // namespace vlm::game_identity
