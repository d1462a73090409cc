// A real manager.db in a temporary folder, and small readers of its settings rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::settings::testing {

// Each test gets a database of its own, opened through the real schema code; a failed open ends
// the test in SetUp, before db() could dereference an empty optional.
class SettingsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(tmp_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  const db::ManagerDb& db() const { return *db_; }

  // Gives the stored text undecoded, so a string keeps its JSON quotes; nullopt means that no such
  // row exists.
  std::optional<std::string> row(std::string_view key) {
    auto guard = db_->lock();
    return guard
        ->query_optional("SELECT value FROM settings WHERE key=?1", {key},
                         [](const db::Row& r) { return r.get<std::string>(0); })
        .value();
  }
  // Bypasses the settings code and its checks, which is how tests plant damaged rows. An existing
  // row of that key is replaced.
  void put_row(std::string_view key, std::string_view value) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute("INSERT OR REPLACE INTO settings(key,value) VALUES(?1,?2)", {key, value}));
  }
  std::int64_t row_count() {
    auto guard = db_->lock();
    return guard->query_scalar<std::int64_t>("SELECT COUNT(*) FROM settings").value();
  }
  void add_conversation(std::string_view id) {
    auto guard = db_->lock();
    ASSERT_TRUE(
        guard->execute("INSERT INTO conversations(id,created_at,updated_at) VALUES(?1,'2026-01-01T00:00:00.000Z',"
                       "'2026-01-01T00:00:00.000Z')",
                       {id}));
  }

  // Declared before db_ so that it is destroyed after it: the database goes before its folder.
  vlm::testing::TempDir tmp_;
  std::optional<db::ManagerDb> db_;
};

}  // namespace vlm::settings::testing
