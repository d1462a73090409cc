// One desktop session for a test: an Xvfb display of its own, WebKitWebDriver, and the program
// started by the driver with automation allowed. Everything is stopped when the session ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace vlm::e2e {

// A child process in its own process group, killed with the group when it goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait_for_exit(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// An Xvfb server on a free display number, stopped with the object.
class XvfbDisplay {
 public:
  // `env` is the environment the server starts with.
  explicit XvfbDisplay(const std::vector<std::string>& env);
  const std::string& display() const { return display_; }

 private:
  ChildProcess server_;
  std::string display_;
};

// A private D-Bus session bus, stopped with the object together with whatever it started.
class SessionBus {
 public:
  explicit SessionBus(const std::vector<std::string>& env);
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

// The environment without the caller's display, session bus and per-user folders.
std::vector<std::string> isolated_environment();

// What a session starts with beyond the isolated defaults.
struct SessionOptions {
  // "NAME=value" entries; an entry replaces an inherited variable of the same name.
  std::vector<std::string> environment;
  // Files written below the session's configuration folder (XDG_CONFIG_HOME) before the start,
  // by path relative to it.
  std::map<std::string, std::string> config_files;
};

class DesktopSession {
 public:
  explicit DesktopSession(SessionOptions options = {});
  ~DesktopSession();

  // Ends the program and starts it again on the same home, data and configuration folders.
  void restart();
  // Waits until the program has ended by itself (a restart request in a test build ends it
  // without a new start); false when it still runs at the deadline.
  bool wait_for_program_end(std::chrono::milliseconds timeout);
  // Saves the window's picture as build/e2e-screenshots/<name>.png and returns its path.
  std::filesystem::path screenshot(const std::string& name);

  // Runs an asynchronous script in the page; the script calls `done(value)`.
  nlohmann::json execute_async(const std::string& body);
  nlohmann::json execute(const std::string& body);
  // Calls a command through the page's channel; answers {"ok": value} or {"error": value}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json get(const std::string& path);
  nlohmann::json post(const std::string& path, const nlohmann::json& body);

  const std::string& display() const { return display_; }
  // The environment the program runs with (display, runtime and data folders).
  const std::vector<std::string>& environment() const { return env_; }

  // Polls `script` (a synchronous script returning a JSON value) until it returns `expected`.
  bool wait_until(const std::string& script, const nlohmann::json& expected, std::chrono::milliseconds timeout);

 private:
  nlohmann::json request(const std::string& method, const std::string& url, const std::string& body);
  void open_program();
  void close_program();

  vlm::testing::TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  std::string display_;
  ChildProcess driver_;
  std::string driver_url_;
  std::string session_;
};

}  // namespace vlm::e2e
