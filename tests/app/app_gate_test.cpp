// The gate through which work that may outlive the application's release reaches it.
#include "app/app_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "fakes/temp_dir.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

TEST(AppGate, ReachesTheApplicationUntilTheReleaseClosesIt) {
  vlm::testing::TempDir dir;
  testing::TestApp app(dir.path() / "app");
  const AppGate gate(app);
  ASSERT_TRUE(app.state().manage(AppGateCloser(gate)));
  shell::App* reached = nullptr;
  EXPECT_TRUE(gate.with([&](shell::App& a) { reached = &a; }));
  EXPECT_EQ(reached, &app);

  app.state().release_all();
  bool ran = false;
  EXPECT_FALSE(gate.with([&](shell::App&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// A use in progress holds the close back: once the gate is closed, nothing is using the
// application any more.
TEST(AppGate, ClosingWaitsForAUseInProgress) {
  vlm::testing::TempDir dir;
  testing::TestApp app(dir.path() / "app");
  const AppGate gate(app);
  std::latch inside(1);
  std::latch release(1);
  std::atomic<bool> use_finished{false};
  std::thread user([&] {
    gate.with([&](shell::App&) {
      inside.count_down();
      release.wait();
      use_finished = true;
    });
  });
  inside.wait();
  std::atomic<bool> finished_when_closed{false};
  std::thread closer([&] {
    gate.close();
    finished_when_closed = use_finished.load();
  });
  release.count_down();
  closer.join();
  user.join();
  EXPECT_TRUE(finished_when_closed.load());
  EXPECT_FALSE(gate.with([](shell::App&) {}));
}

}  // namespace
}  // namespace vlm::app
