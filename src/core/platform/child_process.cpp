#include "core/platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/logging/guarded.hpp"

extern char** environ;

namespace vlm::platform {

std::vector<std::pair<std::string, std::string>> minimal_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  auto keep = [&](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      env.emplace_back(name, value);
    } else if (fallback != nullptr) {
      env.emplace_back(name, fallback);
    }
  };
  keep("PATH", "/usr/local/bin:/usr/bin:/bin");
  keep("LANG", "C.UTF-8");
  keep("HOME", nullptr);
  keep("TMPDIR", nullptr);
  return env;
}

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::string ChildExit::status_text() const {
  if (signaled) return fmt::format("signal: {}", code);
  return fmt::format("exit code: {}", code);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (!reaped_) kill_group();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (!reaped_) kill_group();
}

namespace {

ChildExit exit_of(int status) {
  if (WIFSIGNALED(status)) return ChildExit{true, WTERMSIG(status)};
  return ChildExit{false, WEXITSTATUS(status)};
}

}  // namespace

Result<std::optional<ChildExit>> Child::try_wait() {
  if (reaped_) return fail(AppError::io("child already reaped"));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ChildExit>{};
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "waitpid"));
    }
    reaped_ = true;
    return std::optional<ChildExit>{exit_of(status)};
  }
}

Result<ChildExit> Child::wait() {
  if (reaped_) return fail(AppError::io("child already reaped"));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "waitpid"));
    }
    reaped_ = true;
    return exit_of(status);
  }
}

Result<bool> Child::has_ended() {
  if (reaped_) return fail(AppError::io("child already reaped"));
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the child a zombie, so its pid (and so its group id) cannot be reused yet.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno != EINTR) return fail(AppError::io_from_errno(errno, "waitid"));
  }
}

Result<ChildExit> Child::reap_ending_group() {
  if (reaped_) return fail(AppError::io("child already reaped"));
  ::kill(-pid_, SIGKILL);
  return wait();
}

void Child::request_kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void Child::kill_group() {
  if (reaped_ || pid_ <= 0) return;
  // The child leads its own group (set at spawn), so its helpers die with it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

namespace {

struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnResources() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io_from_errno(errno, "pipe"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<Child> spawn_child(const ChildCommand& command) {
  SpawnResources res;
  if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return fail(AppError::io_from_errno(rc, "spawn"));
  res.actions_ready = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return fail(AppError::io_from_errno(rc, "spawn"));
  res.attr_ready = true;

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (command.stdin_mode == ChildOutput::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in_read = std::move(p->first);
    in_write = std::move(p->second);
  }
  if (command.stdout_mode == ChildOutput::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    out_read = std::move(p->first);
    out_write = std::move(p->second);
  }
  if (command.stderr_mode == ChildOutput::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err_read = std::move(p->first);
    err_write = std::move(p->second);
  }

  auto& fa = res.actions;
  if (in_read) {
    posix_spawn_file_actions_adddup2(&fa, in_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_write) {
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_write) {
    posix_spawn_file_actions_adddup2(&fa, err_write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours crosses over, whatever another thread opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!command.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.working_dir.c_str());

  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&res.attr, &no_signals);
  posix_spawnattr_setsigdefault(&res.attr, &default_signals);
  posix_spawnattr_setpgroup(&res.attr, 0);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_texts;
  env_texts.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts;
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, command.program.c_str(), &fa, &res.attr, argv.data(), envp.data());
  if (rc != 0) return fail(AppError::io_from_errno(rc, "spawn " + command.program));

  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

Result<pid_t> spawn_detached(const std::string& program, const std::string& working_dir,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& args) {
  SpawnResources res;
  if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return fail(AppError::io_from_errno(rc, "spawn"));
  res.actions_ready = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return fail(AppError::io_from_errno(rc, "spawn"));
  res.attr_ready = true;
  auto& fa = res.actions;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, working_dir.c_str());
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&res.attr, &no_signals);
  posix_spawnattr_setsigdefault(&res.attr, &default_signals);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &fa, &res.attr, argv.data(), envp.data()); rc != 0) {
    return fail(AppError::io_from_errno(rc, "spawn " + program));
  }
  threads::start_thread("child reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

struct ChildWatch::State {
  Child& child;
  std::stop_token cancel;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds poll;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
  Outcome outcome;
  std::thread thread;
  bool joined = false;

  State(Child& c, std::stop_token s, std::chrono::steady_clock::duration limit, std::chrono::milliseconds p)
      : child(c), cancel(std::move(s)), deadline(saturating_deadline(limit)), poll(p) {}

  static std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::duration limit) {
    const auto now = std::chrono::steady_clock::now();
    if (limit >= std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + limit;
  }

  void run() {
    for (;;) {
      if (cancel.stop_requested()) {
        child.kill_group();
        outcome.stopped = WatchStop::Cancelled;
        return;
      }
      auto exited = child.try_wait();
      if (!exited) {
        child.kill_group();
        outcome.error = exited.error();
        return;
      }
      if (exited->has_value()) {
        outcome.exit = **exited;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child.kill_group();
        outcome.stopped = WatchStop::TimedOut;
        return;
      }
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, poll, [&] { return stop_requested; })) {
        lock.unlock();
        child.kill_group();
        outcome.stopped = WatchStop::Requested;
        return;
      }
    }
  }
};

ChildWatch::ChildWatch(Child& child, std::stop_token cancel, std::chrono::steady_clock::duration time_limit,
                       std::chrono::milliseconds poll)
    : state_(std::make_unique<State>(child, std::move(cancel), time_limit, poll)) {
  state_->thread = threads::start_thread("child watch", [s = state_.get()] { s->run(); });
}

ChildWatch::~ChildWatch() {
  if (state_ && !state_->joined) {
    request_stop();
    join();
  }
}

void ChildWatch::request_stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = true;
  }
  state_->wake.notify_all();
}

ChildWatch::Outcome ChildWatch::join() {
  if (!state_->joined) {
    state_->thread.join();
    state_->joined = true;
  }
  return state_->outcome;
}

Result<CapturedRun> run_and_capture(ChildCommand command, std::size_t output_budget,
                                    std::chrono::steady_clock::duration time_limit, std::stop_token cancel) {
  command.stdout_mode = ChildOutput::Pipe;
  auto child = spawn_child(command);
  if (!child) return fail(child.error());
  UniqueFd out = std::move(child->stdout_pipe());
  ChildWatch watch(*child, cancel, time_limit);
  std::string output;
  std::optional<AppError> read_error;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = AppError::io_from_errno(errno, "read child output");
      break;
    }
    if (n == 0) break;
    if (output.size() + static_cast<std::size_t>(n) > output_budget) {
      read_error = AppError::invalid("子进程输出超过限制");
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  out.reset();
  if (read_error) watch.request_stop();
  const auto outcome = watch.join();
  if (outcome.stopped == WatchStop::Cancelled || cancel.stop_requested()) return fail(AppError::cancelled());
  if (read_error) return fail(*read_error);
  if (outcome.stopped == WatchStop::TimedOut) return fail(AppError::io("子进程超时", "timed out"));
  if (outcome.error) return fail(*outcome.error);
  if (!outcome.exit) return fail(AppError::io("子进程已被停止"));
  return CapturedRun{*outcome.exit, std::move(output)};
}

std::optional<std::string> find_program_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string path;
  for (const auto& [key, value] : minimal_environment()) {
    if (key == "PATH") path = value;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + std::string(name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vlm::platform
