// A data root holding manager.db and the credential store, for tests of what reads a stored key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::testing {

struct StoredSecrets {
  // Opens both below the folder's "app"; a failure is a fatal failure of the test.
  void open() {
    std::filesystem::create_directories(dir / "app");
    auto opened = vlm::schema::open_manager_db(dir / "app" / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    auto store = vlm::credentials::open_credential_store(std::filesystem::canonical(dir / "app"), std::nullopt);
    ASSERT_TRUE(store) << store.error().display();
    secrets.emplace(*db, std::move(*store));
  }

  TempDir dir;
  std::optional<vlm::db::ManagerDb> db;
  std::optional<vlm::credentials::SecretService> secrets;
};

}  // namespace vlm::testing
