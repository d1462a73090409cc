// The organiser's tests and the organiser commands' tests seed the same thing: a present install
// whose install transaction has committed, before its organisation job is added.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "mods/installs/install_status.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::testing {

// An install of game 'g' committed through transaction "txn-" + `id`, its status derived again. The
// caller holds the database lock and keeps it until the job is added too, so that a running
// organiser's backfill cannot add the job first.
inline void seed_committed_install(db::ManagerDb::Locked& conn, const std::string& id, const std::string& name,
                                   const std::string& files_json) {
  ASSERT_TRUE(conn->execute(
      "INSERT INTO installs(id,game_id,name,source,status,metadata_json,files_json,installed_at,updated_at) VALUES "
      "(?1,'g',?2,'modrinth','enabled','{}',?3,'t','t')",
      {id, name, files_json}));
  ASSERT_TRUE(
      conn->execute("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at,finished_at) VALUES "
                    "(?1,'files','committed','g','{}','t','2026-01-01T00:00:00Z')",
                    {"txn-" + id}));
  ASSERT_TRUE(conn->execute(
      "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES (?1,?2,'install','t')",
      {id, "txn-" + id}));
  ASSERT_TRUE(installs::refresh_install_statuses(conn.conn()));
}

}  // namespace vlm::testing
