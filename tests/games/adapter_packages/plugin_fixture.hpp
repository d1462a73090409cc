// A data root with its manager.db and a transaction context over them, and the demo package of the
// fixtures, for the plug-in workflow tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/context.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

namespace vlm::adapter_packages::testing {

namespace fs = std::filesystem;

// Gives each plug-in workflow test its own data root and an opened database, joined in one
// transaction context, plus the texts of the demo package. SetUp builds the context, tests pass
// ctx() to the code under test, and exec and scalar seed or inspect the same database that this
// code uses.
inline const fs::path kDemoFixture = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

inline std::string demo_adapter() { return vlm::testing::read_file(kDemoFixture / "adapter.json"); }
inline std::string demo_skill() { return vlm::testing::read_file(kDemoFixture / "SKILL.md"); }

class PluginWorkspace : public ::testing::Test {
 public:
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_.path() / "data");
    ASSERT_TRUE(roots) << roots.error().debug();
    auto opened = schema::open_manager_db(roots->data_root / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    ctx_.emplace(transaction::wrap_db_state(std::move(*opened), *roots));
  }
  const transaction::TransactionContext& ctx() const { return *ctx_; }
  const storage_location::ManagedRoots& roots() const { return ctx_->paths; }

  // The lock lasts until the helper returns. A failed statement fails the test but does not stop
  // its body.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = ctx_->db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug() << " in " << sql;
  }
  template <typename T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    auto locked = ctx_->db.lock();
    auto value = locked->query_scalar<T>(sql, params);
    EXPECT_TRUE(value) << value.error().debug() << " in " << sql;
    // After a failed query the default value is returned, so the test continues with the failure
    // already recorded.
    return value ? *value : T{};
  }
  void apply(const std::string& plan_id) {
    auto applied = transaction::apply_plan(*ctx_, plan_id);
    ASSERT_TRUE(applied) << applied.error().debug();
  }

  // Declared before the context so that it is destroyed after the database inside it.
  vlm::testing::TempDir dir_;
  std::optional<transaction::TransactionContext> ctx_;
};

}  // namespace vlm::adapter_packages::testing
