#include "shell/shell_open.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/util/program_stop.hpp"

namespace vlm::shell {

namespace {

#ifdef VLM_TEST_BUILD
std::mutex& recorder_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<Status(std::string_view)>& recorder() {
  static std::function<Status(std::string_view)> value;
  return value;
}
std::function<void()>& posted_hook() {
  static std::function<void()> value;
  return value;
}
#endif

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler for " + uri;
  if (error != nullptr) g_error_free(error);
  return fail(AppError::other(std::move(text)));
}

// One hand-over between the worker that asks and the main loop, shared by both: the loop may run
// it after the worker has stopped waiting, or never, once the loop has ended.
struct HandOver {
  std::mutex mutex;
  std::condition_variable_any answered;
  std::optional<Status> answer;  // under mutex
  bool abandoned = false;        // under mutex: the worker no longer waits
};

}  // namespace

std::string file_uri(std::string_view path) {
  gchar* uri = g_filename_to_uri(std::string(path).c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string text(uri);
  g_free(uri);
  return text;
}

Status shell_open(App& app, std::string_view uri) {
#ifdef VLM_TEST_BUILD
  {
    std::lock_guard lock(recorder_mutex());
    if (recorder()) return recorder()(uri);
  }
#endif
  // The main loop ends at the program's end and may never run what is queued after: from then on
  // nothing is handed to it, and a hand-over it has not run yet is given up.
  const std::stop_token stop = util::program_stop();
  if (stop.stop_requested()) return fail(AppError::cancelled());
  auto hand_over = std::make_shared<HandOver>();
  app.run_on_main([hand_over, text = std::string(uri)] {
    {
      // A worker that gave up has answered Cancelled: the system is not asked behind its back.
      std::lock_guard lock(hand_over->mutex);
      if (hand_over->abandoned || util::program_stopping()) return;
    }
    Status answer = launch_default(text);
    std::lock_guard lock(hand_over->mutex);
    hand_over->answer.emplace(std::move(answer));
    hand_over->answered.notify_all();
  });
#ifdef VLM_TEST_BUILD
  {
    std::lock_guard lock(recorder_mutex());
    if (posted_hook()) posted_hook()();
  }
#endif
  std::unique_lock lock(hand_over->mutex);
  if (!hand_over->answered.wait(lock, stop, [&] { return hand_over->answer.has_value(); })) {
    hand_over->abandoned = true;
    return fail(AppError::cancelled());
  }
  return std::move(*hand_over->answer);
}

#ifdef VLM_TEST_BUILD
void set_shell_open_recorder_for_testing(std::function<Status(std::string_view uri)> value) {
  std::lock_guard lock(recorder_mutex());
  recorder() = std::move(value);
}

void set_shell_open_posted_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(recorder_mutex());
  posted_hook() = std::move(hook);
}
#endif

}  // namespace vlm::shell
