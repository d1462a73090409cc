#include "core/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/logging/guarded.hpp"
#include "core/platform/sanitizer_environment.hpp"
#include "core/util/program_stop.hpp"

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

std::vector<std::pair<std::string, std::string>> sanitizer_environment() {
  std::vector<std::pair<std::string, std::string>> env;
#if defined(__SANITIZE_ADDRESS__)
  for (const char* name : {"G_SLICE", "G_DEBUG"}) {
    if (const char* value = std::getenv(name); value != nullptr) env.emplace_back(name, value);
  }
#endif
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

// The argument and environment vectors of exec, built before the child exists.
struct ExecVectors {
  std::vector<std::string> texts;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env) {
    const auto added = sanitizer_environment();
    texts.reserve(1 + args.size() + env.size() + added.size());
    texts.push_back(program);
    texts.insert(texts.end(), args.begin(), args.end());
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    for (const auto& [name, value] : added) {
      if (std::ranges::none_of(env, [&](const auto& entry) { return entry.first == name; }))
        texts.push_back(name + "=" + value);
    }
    const std::size_t arg_count = 1 + args.size();
    for (std::size_t i = 0; i < texts.size(); ++i) (i < arg_count ? argv : envp).push_back(texts[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
};

// The child's ends of its three streams: a pipe end of ours, or -1 for /dev/null; or a file that
// takes its standard error.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
  const char* err_file = nullptr;
};

constexpr int kErrorFileFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
constexpr mode_t kErrorFileMode = 0600;

Result<pid_t> launch_with_posix_spawn(const ChildCommand& command, const ChildStreams& streams, const ExecVectors& exec) {
  SpawnResources res;
  if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return fail(AppError::io_from_errno(rc, "spawn"));
  res.actions_ready = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return fail(AppError::io_from_errno(rc, "spawn"));
  res.attr_ready = true;

  auto& fa = res.actions;
  if (streams.in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, streams.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (streams.out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, streams.out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (streams.err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, streams.err, 2);
  } else if (streams.err_file != nullptr) {
    posix_spawn_file_actions_addopen(&fa, 2, streams.err_file, kErrorFileFlags, kErrorFileMode);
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

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, command.program.c_str(), &fa, &res.attr, exec.argv.data(), exec.envp.data());
  if (rc != 0) return fail(AppError::io_from_errno(rc, "spawn " + command.program));
  return pid;
}

// Puts `from` (a pipe end, or when -1 the file `path` opened with `flags`) at descriptor `to` in
// a forked child.
int child_stream(int from, int to, const char* path, int flags, mode_t mode = 0) {
  if (from < 0) {
    from = ::open(path, flags | O_CLOEXEC, mode);
    if (from < 0) return errno;
  }
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0 ? 0 : errno;
  return ::dup2(from, to) >= 0 ? 0 : errno;
}

// The forked child's way to its program, as posix_spawn would set it up: its own process group,
// every signal back to its default, the three streams, nothing else of ours, the folder; then the
// limits, and last no signal blocked. Only system calls: the fork copied a process whose other
// threads may hold any lock. Returns the errno that stopped it (exec returns only on failure).
int exec_limited_child(const ChildCommand& command, const ChildStreams& streams, const rlimit& space,
                       const ExecVectors& exec) {
  if (::setpgid(0, 0) != 0) return errno;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);  // some cannot be set: fine
  sigset_t none;
  sigemptyset(&none);
  if (int err = child_stream(streams.in, 0, "/dev/null", O_RDONLY); err != 0) return err;
  if (int err = child_stream(streams.out, 1, "/dev/null", O_WRONLY); err != 0) return err;
  const bool err_file = streams.err < 0 && streams.err_file != nullptr;
  if (int err = child_stream(streams.err, 2, err_file ? streams.err_file : "/dev/null",
                             err_file ? kErrorFileFlags : O_WRONLY, kErrorFileMode);
      err != 0) {
    return err;
  }
  // Close-on-exec rather than closed: the report pipe must stay open until the exec itself.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit files{};
    const int top = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(files.rlim_cur)
                        : 65'536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (!command.working_dir.empty() && ::chdir(command.working_dir.c_str()) != 0) return errno;
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return errno;
  if (::setrlimit(RLIMIT_AS, &space) != 0) return errno;
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  ::execve(command.program.c_str(), exec.argv.data(), exec.envp.data());
  return errno;
}

Result<pid_t> launch_with_limits(const ChildCommand& command, const ChildStreams& streams, const ExecVectors& exec) {
  // Our own hard limit bounds what a child may be given.
  rlimit ours{};
  if (::getrlimit(RLIMIT_AS, &ours) != 0) return fail(AppError::io_from_errno(errno, "getrlimit"));
  rlim_t bytes = static_cast<rlim_t>(*command.address_space_limit);
  if (ours.rlim_max != RLIM_INFINITY) bytes = std::min(bytes, ours.rlim_max);
  const rlimit space{bytes, bytes};
  // The child reports the errno of a failed start on this pipe; a successful exec closes it.
  auto report = make_pipe();
  if (!report) return fail(report.error());
  // No signal handler of ours may run in the child before it has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = exec_limited_child(command, streams, space, exec);
    (void)!::write(report->second.get(), &err, sizeof err);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(AppError::io_from_errno(fork_errno, "fork " + command.program));
  report->second.reset();
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report->first.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(AppError::io_from_errno(err, "spawn " + command.program));
  }
  return pid;
}

}  // namespace

Result<Child> spawn_child(const ChildCommand& command) {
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
  if (command.stderr_mode == ChildOutput::File && command.stderr_path.empty()) {
    return fail(AppError::io("spawn " + command.program + ": no file for standard error"));
  }
  const ChildStreams streams{in_read.get(), out_write.get(), err_write.get(),
                             command.stderr_mode == ChildOutput::File ? command.stderr_path.c_str() : nullptr};
  const ExecVectors exec(command.program, command.args, command.env);
  auto pid = command.address_space_limit ? launch_with_limits(command, streams, exec)
                                         : launch_with_posix_spawn(command, streams, exec);
  if (!pid) return fail(pid.error());

  Child child;
  child.pid_ = *pid;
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

  const ExecVectors exec(program, args, env);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &fa, &res.attr, exec.argv.data(), exec.envp.data()); rc != 0) {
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
  // The program's end stops the child as the caller's cancellation does.
  std::stop_token program_end = util::program_stop();
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds poll;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
  // The doorbell of a stop request and the child's end, waited on together, so that a child that
  // ends is seen at once rather than at the next pass. Where either cannot be had (no descriptor
  // left), each pass waits on the stop request alone, as long as one pass lasts.
  UniqueFd stop_bell;
  UniqueFd child_end;
  Outcome outcome;
  std::thread thread;
  bool joined = false;
  // Wakes the watch when the program's end is asked for; the pass then finds it. Last, so that it
  // goes first, before what it touches.
  struct WakeWatch {
    State* state;
    void operator()() const noexcept { state->ring(); }
  };
  std::optional<std::stop_callback<WakeWatch>> wake_at_program_end;

  State(Child& c, std::stop_token s, std::chrono::steady_clock::duration limit, std::chrono::milliseconds p)
      : child(c), cancel(std::move(s)), deadline(saturating_deadline(limit)), poll(p) {
    stop_bell = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The child is not reaped before the watch reaps it, so its pid still names it here.
    if (stop_bell) child_end = UniqueFd(::pidfd_open(child.pid(), 0));
    wake_at_program_end.emplace(program_end, WakeWatch{this});
  }

  bool stopping() const { return cancel.stop_requested() || program_end.stop_requested(); }

  // Ends the watch's present wait.
  void ring() {
    { std::lock_guard lock(mutex); }
    wake.notify_all();
    if (stop_bell) {
      const std::uint64_t one = 1;
      (void)!::write(stop_bell.get(), &one, sizeof one);
    }
  }

  static std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::duration limit) {
    const auto now = std::chrono::steady_clock::now();
    if (limit >= std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + limit;
  }

  // Up to one pass for a stop request; the child's end cuts the wait short, and the next pass
  // then finds it.
  bool wait_for_stop() {
    if (child_end) {
      pollfd fds[2] = {{stop_bell.get(), POLLIN, 0}, {child_end.get(), POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(poll.count())) < 0 && errno != EINTR) {
        // Not a wait the system can do now: the passes go on as plain waits.
        child_end.reset();
      }
      std::lock_guard lock(mutex);
      if (stop_requested || child_end) return stop_requested;
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, poll, [&] { return stop_requested || program_end.stop_requested(); });
    return stop_requested;
  }

  void run() {
    for (;;) {
      if (stopping()) {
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
      if (wait_for_stop()) {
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
  state_->ring();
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
  if (outcome.stopped == WatchStop::Cancelled || util::job_stopping(cancel)) return fail(AppError::cancelled());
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
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<ProgramIdentity> program_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ProgramIdentity{path, st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<std::optional<std::uint64_t>> measure_address_space_baseline(ChildCommand probe, std::uint64_t ceiling,
                                                                    std::chrono::steady_clock::duration time_limit,
                                                                    const std::stop_token& cancel) {
  // The precision of the answer, and the first guess: most dynamically linked programs map a few
  // tens of MiB before they do anything, so few runs are spent far from their figure.
  constexpr std::uint64_t kStep = 4 << 20;
  constexpr std::uint64_t kFirstGuess = 64 << 20;
  // What a probe prints (a version line) is read and dropped.
  constexpr std::size_t kProbeOutput = 1 << 16;
  probe.stdout_mode = ChildOutput::Pipe;
  // A probe that cannot even start under a limit (the loader finds no room for a library, exec
  // itself fails) is a run that needs more, as is any other failure.
  auto runs_within = [&](std::uint64_t steps) -> Result<bool> {
    probe.address_space_limit = steps * kStep;
    auto run = run_and_capture(probe, kProbeOutput, time_limit, cancel);
    if (!run) {
      if (run.error().kind() == ErrorKind::Cancelled) return fail(run.error());
      return false;
    }
    return run->exit.success();
  };
  // Doubling from the first guess to a limit that is enough (nothing runs in no address space at
  // all), then halving the span between the last that was not and it.
  const std::uint64_t top = ceiling / kStep;
  std::uint64_t too_small = 0;
  std::uint64_t enough = std::min(kFirstGuess / kStep, top);
  for (;;) {
    auto ok = runs_within(enough);
    if (!ok) return fail(ok.error());
    if (*ok) break;
    if (enough == top) return std::optional<std::uint64_t>{};
    too_small = enough;
    enough = std::min(enough * 2, top);
  }
  while (enough - too_small > 1) {
    const std::uint64_t mid = too_small + (enough - too_small) / 2;
    auto ok = runs_within(mid);
    if (!ok) return fail(ok.error());
    (*ok ? enough : too_small) = mid;
  }
  return std::optional<std::uint64_t>{enough * kStep};
}

}  // namespace vlm::platform
