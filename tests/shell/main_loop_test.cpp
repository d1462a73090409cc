// Work handed to the main loop from another thread: it runs there, with what that thread gave it.
// The thread run sees the hand-off as the order it is (src/shell/main_loop.cpp).
#include "shell/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vlm::shell {
namespace {

// Longer than a loaded machine needs; the loop ends as soon as the work has run.
constexpr unsigned kWorkWaitSeconds = 60;

// Ends the loop when the work has not come in time.
struct Deadline {
  GMainLoop* loop;
  bool passed = false;
};

TEST(PostToMain, RunsTheWorkOnTheMainLoopWithWhatTheOtherThreadGaveIt) {
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  std::string seen;
  std::thread::id ran_on;
  // The work is queued before the loop runs, and the main thread learns of it through a flag that
  // orders nothing for the thread sanitizer: a loop that is not running is not woken (its wake-up
  // through a file descriptor would order the two threads for the sanitizer too), so the one order
  // it sees between what the worker wrote and what the loop reads is the hand-off's own.
  std::atomic<bool> queued{false};
  std::thread worker([&seen, &ran_on, &queued, main_loop = loop.get()] {
    // Written on this thread (longer than a string holds in place), read on the main loop's.
    std::string text = "written by the worker, read on the main loop";
    post_to_main([text, &seen, &ran_on, main_loop] {
      seen = text;
      ran_on = std::this_thread::get_id();
      g_main_loop_quit(main_loop);
    });
    queued.store(true, std::memory_order_relaxed);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kWorkWaitSeconds);
  while (!queued.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  if (!queued.load(std::memory_order_relaxed)) {
    worker.join();
    FAIL() << "the worker did not queue its work";
  }
  Deadline deadline{loop.get()};
  const guint deadline_source = g_timeout_add_seconds(
      kWorkWaitSeconds,
      [](gpointer data) {
        auto* d = static_cast<Deadline*>(data);
        d->passed = true;
        g_main_loop_quit(d->loop);
        return G_SOURCE_REMOVE;
      },
      &deadline);
  g_main_loop_run(loop.get());
  worker.join();
  if (!deadline.passed) g_source_remove(deadline_source);
  ASSERT_FALSE(deadline.passed) << "the posted work did not run";
  EXPECT_EQ(seen, "written by the worker, read on the main loop");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vlm::shell
