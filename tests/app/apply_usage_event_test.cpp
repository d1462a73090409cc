// The usage event of `apply_plan`, through the dispatcher of a real start-up: an archive import
// queues its event once, nothing is decided while analytics is off, and a failing decision never
// touches the committed apply's answer.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/setup.hpp"
#include "app/usage_events.hpp"
#include "command_answers.hpp"
#include "fakes/temp_dir.hpp"
#include "files/transaction/commands.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture that starts the app in a temporary folder with one archive ready to import. No usage
// queue is managed by default, so a test turns analytics on by calling record_usage_events before
// it applies a plan.
class ApplyUsageEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testing::TestApp>(dir_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    runtime_ = std::make_shared<AsyncRuntime>(1);
    app_->state().manage(CommandRuntime{runtime_});
    state_ = app_->try_state<AppState>();
    // canonical needs an existing path, so it resolves the temporary folder first and "picked" is
    // appended and created afterwards.
    picked_ = fs::canonical(dir_.path()) / "picked";
    fs::create_directories(picked_);
    vlm::testing::write_file(picked_ / "Mod.zip", "PK\x03\x04 a small archive body");
  }
  void TearDown() override { runtime_->shutdown(); }

  // Analytics on: the queue is managed and records what it is offered.
  void record_usage_events() {
    // The callback writes into this fixture, so it may only run while the fixture lives; the mutex
    // lets it run on another thread than the test.
    app_->state().manage(
        UsageEventQueue{std::make_shared<std::function<void(std::string_view)>>([this](std::string_view name) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(name);
        })});
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Only plans the import; the returned id is what apply_plan takes to carry it out.
  std::string plan_import() {
    const json planned = testing::expect_answer(*app_, "plan_import_archive",
                                                json{{"path", (picked_ / "Mod.zip").native()}});
    return planned["plan"]["id"].get<std::string>();
  }
  // Reads the stored row instead of the command's answer, so a test can prove the commit itself.
  // The lock is a temporary and ends with this statement.
  std::string status_of(const std::string& id) {
    return state_->db.lock()->query_scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {id}).value();
  }

  // Declared first and therefore destroyed last, so the folder outlives the app that works in it.
  vlm::testing::TempDir dir_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  const AppState* state_ = nullptr;
  fs::path picked_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ApplyUsageEvent, AnArchiveImportQueuesItsEventOnce) {
  record_usage_events();
  const std::string id = plan_import();
  const json applied = testing::expect_answer(*app_, "apply_plan", json{{"planId", id}});
  EXPECT_EQ(applied["id"], id);
  // Comparing the whole list also catches a second event or one with another name.
  EXPECT_EQ(events(), std::vector<std::string>{"mod_archive_import_committed"});
}

TEST_F(ApplyUsageEvent, WithAnalyticsOffNoEventIsDecided) {
  const std::string id = plan_import();
  // Calls the transaction directly because its result carries usage_event, which shows that no
  // event was chosen, not merely that none was queued.
  auto applied = transaction::apply_plan(transaction_context(*state_), id, false);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->usage_event, std::nullopt);
  EXPECT_EQ(status_of(id), "committed");
}

TEST_F(ApplyUsageEvent, AFailingDecisionLeavesTheAppliedAnswer) {
  record_usage_events();
  // Planned before the table is replaced, so only the apply meets the failing view.
  const std::string id = plan_import();
  {
    // Any read of a restore link now fails at run time (integer overflow in abs).
    auto guard = state_->db.lock();
    // The inner scope gives the database lock back before the dispatch, which needs the database.
    ASSERT_TRUE(guard->execute("DROP TABLE trash_restore_links"));
    // The view is created without trouble because abs runs only on a read. Its argument is
    // -9223372036854775808, whose positive counterpart is one above the largest 64-bit integer.
    ASSERT_TRUE(
        guard->execute("CREATE VIEW trash_restore_links AS SELECT 'item' AS item_id, "
                       "abs(-9223372036854775807 - 1) AS transaction_id"));
  }
  const testing::Answer answer = testing::dispatch_and_wait(*app_, "apply_plan", json{{"planId", id}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["id"], id);
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vlm::app
