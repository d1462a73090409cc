#include "shell/shell_open.hpp"

#include <gio/gio.h>

#include <future>
#include <memory>
#include <mutex>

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
#endif

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler for " + uri;
  if (error != nullptr) g_error_free(error);
  return fail(AppError::other(std::move(text)));
}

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
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  app.run_on_main([done, text = std::string(uri)] { done->set_value(launch_default(text)); });
  return answer.get();
}

#ifdef VLM_TEST_BUILD
void set_shell_open_recorder_for_testing(std::function<Status(std::string_view uri)> value) {
  std::lock_guard lock(recorder_mutex());
  recorder() = std::move(value);
}
#endif

}  // namespace vlm::shell
