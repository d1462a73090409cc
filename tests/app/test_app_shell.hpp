// An application shell without a window for tests of start-up and the dispatcher: managed state,
// the two path queries, and the answers of commands collected with the thread they came from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_call.hpp"
#include "core/logging/logging.hpp"
#include "shell/app.hpp"

namespace vlm::app::testing {

// Each one takes the process's log away as it starts and as it goes, as ScopedLog does: the first
// log installed in a process is the only one that writes, and an earlier test's would leave this
// application's start without a log of its own (its state's log_guard empty), so that a test of
// its log would pass alone and fail in a run of the whole binary.
class TestApp final : public shell::App {
 public:
  explicit TestApp(std::filesystem::path app_data)
      : App(std::make_unique<shell::ManagedState>()), app_data_(std::move(app_data)) {
    logging::uninstall_logger_for_tests();
  }
  // The managed values go while this shell is whole, as in the real one: a turn that ends on the
  // way out still sends its events here.
  ~TestApp() override {
    state_->release_all();
    logging::uninstall_logger_for_tests();
  }
  const shell::Context& context() const override { return context_; }
  // The configuration a test gives the application (plug-in settings, version).
  shell::Context& mutable_context() { return context_; }
  shell::Window* get_window(std::string_view) override { return nullptr; }
  std::vector<shell::Window*> windows() override { return {}; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void emit(std::string event, std::string payload) override {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(std::move(event), std::move(payload));
    events_changed_.notify_all();
  }
  // The payloads of the events named `name`, once at least `count` of them were sent; fewer when
  // a minute passes first.
  std::vector<std::string> wait_for_events(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(events_mutex_);
    std::vector<std::string> found;
    events_changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      found.clear();
      for (const auto& [event, payload] : events_) {
        if (event == name) found.push_back(payload);
      }
      return found.size() >= count;
    });
    return found;
  }
  // The events sent to every window so far, in order: (name, payload JSON).
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  void emit_to(std::string, std::string, std::string) override {}
  void exit(int) override {}
  void restart() override {
    std::lock_guard lock(events_mutex_);
    ++restarts_;
    events_changed_.notify_all();
  }
  // The restart requests so far, once there are at least `count`; fewer when a minute passes first.
  int wait_for_restarts(int count) {
    std::unique_lock lock(events_mutex_);
    events_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return restarts_ >= count; });
    return restarts_;
  }
  int restarts() {
    std::lock_guard lock(events_mutex_);
    return restarts_;
  }
  std::filesystem::path app_data_dir() const override { return app_data_; }
  std::filesystem::path resource_dir() const override { return app_data_.parent_path(); }
  int run(shell::RunEventHandler) override { return 0; }

 private:
  shell::Context context_;
  std::filesystem::path app_data_;
  std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  int restarts_ = 0;
};

struct Answer {
  bool ok = false;
  std::string json;
  std::thread::id thread;
};

// The answers a command's sink gave. The sink shares their state, so an answer that comes after
// the test stopped waiting (or after this object went) lands in live memory.
class Answers {
 public:
  ReplySink sink() {
    return [state = state_](bool ok, std::string json) {
      std::lock_guard lock(state->mutex);
      state->answers.push_back(Answer{ok, std::move(json), std::this_thread::get_id()});
      state->changed.notify_all();
    };
  }
  std::vector<Answer> snapshot() {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
  }
  // The first answer, waiting up to a minute for it: a bound for a command that never answers,
  // long enough for a sanitized build's slower work.
  Answer wait_first() {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !state_->answers.empty(); })) {
      return Answer{false, "<no answer>", {}};
    }
    return state_->answers.front();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> answers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vlm::app::testing
