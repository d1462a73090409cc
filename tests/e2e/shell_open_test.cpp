// The shell's opener against the real shell's main loop under Xvfb, in this process, at the
// program's end: a worker that asks for a hand-over once the end was asked for, and one whose
// hand-over was queued while the loop ran but never run by it before the loop ended. Neither may
// wait for a loop that will not run again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/util/program_stop.hpp"
#include "support/desktop_session.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/shell_open.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// Far longer than an answer needs; a worker still waiting then waits for a loop that is gone.
constexpr auto kAnswerBound = 10s;
// A scheme no handler takes: a hand-over that ran by mistake asks the system for nothing.
constexpr const char* kUri = "vlm-never-opened:probe";

class ShellOpenAtTheEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_in_process_display(env_, dir_.path()));
    shell::set_shell_open_posted_hook_for_testing([this] {
      std::lock_guard lock(mutex_);
      ++posted_;
      changed_.notify_all();
    });
    shell::Context context;
    context.config.product_name = "Shell open test";
    context.config.identifier = "test.shell.open";
    auto built = shell::Builder().build(std::move(context));
    ASSERT_TRUE(built) << built.error().display();
    app_ = std::move(*built);
  }
  void TearDown() override {
    shell::set_shell_open_posted_hook_for_testing({});
    util::reset_program_stop();
  }

  // Runs the loop until the exit its ready event asks for; `on_exit_requested` runs on the main
  // thread inside the exit request, while the loop still runs.
  int run_to_its_end(const std::function<void()>& on_exit_requested) {
    return app_->run([&](shell::App& app, const shell::RunEvent& event) {
      if (event.kind == shell::RunEventKind::Ready) app.exit(0);
      if (event.kind == shell::RunEventKind::ExitRequested) on_exit_requested();
    });
  }

  // shell_open of kUri on a worker thread of its own; the worker is left behind when the test
  // ends before it answers (it waits on the loop for good).
  std::shared_future<Status> open_on_worker() {
    auto answer = std::make_shared<std::promise<Status>>();
    std::shared_future<Status> future = answer->get_future().share();
    std::thread([app = app_.get(), answer] { answer->set_value(shell::shell_open(*app, kUri)); }).detach();
    return future;
  }

  // Until the worker's hand-over is queued on the main loop; false when it never is.
  bool wait_until_posted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kAnswerBound, [&] { return posted_ > 0; });
  }
  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  vlm::testing::TempDir dir_;
  vlm::testing::ScopedEnv env_;
  std::unique_ptr<shell::App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int posted_ = 0;
};

TEST_F(ShellOpenAtTheEnd, AfterTheProgramsEndItIsCancelledAtOnceWithoutAskingTheLoop) {
  ASSERT_EQ(run_to_its_end([] { util::request_program_stop(); }), 0);

  const auto answer = open_on_worker();
  ASSERT_EQ(answer.wait_for(kAnswerBound), std::future_status::ready) << "shell_open waited for a loop that has ended";
  const Status& status = answer.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(posted(), 0) << "a hand-over was queued on a loop that has ended";
}

TEST_F(ShellOpenAtTheEnd, AHandOverTheEndedLoopNeverRanIsCancelledWhenTheProgramsEndComes) {
  std::optional<std::shared_future<Status>> answer;
  // The worker queues its hand-over behind the exit the loop is handling: the loop ends first.
  const int code = run_to_its_end([&] {
    answer = open_on_worker();
    ASSERT_TRUE(wait_until_posted()) << "the worker never queued its hand-over";
  });
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(answer);
  ASSERT_EQ(posted(), 1);
  // The loop has ended with the hand-over unrun: the worker still waits, until the end is asked.
  ASSERT_EQ(answer->wait_for(0s), std::future_status::timeout) << "the ended loop answered the hand-over";

  util::request_program_stop();
  ASSERT_EQ(answer->wait_for(kAnswerBound), std::future_status::ready)
      << "shell_open went on waiting for a loop that has ended after the program's end";
  const Status& status = answer->get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace vlm::e2e
