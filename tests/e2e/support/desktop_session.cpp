#include "desktop_session.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fakes/scoped_env.hpp"
#include "fakes/started_environment.hpp"
#include "shell/app.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with the headers above.
#include <gdk/gdkx.h>

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kDisplayWait = 10s;
constexpr auto kDriverWait = 30s;
// Generous for a loaded two-core machine; a healthy start takes about a second.
constexpr auto kPageLoadWait = 60s;
constexpr long kRequestTimeoutSeconds = 60;
// From the termination signal to the program's process gone, with its web engine's: a healthy end
// takes about a second. Generous for a loaded machine and a sanitized build, whose leak check runs
// at the end.
constexpr auto kEndWait = 60s;

// Ports handed out for port 0 start at 32768 here and on every common Linux set-up.
constexpr int kFirstReservedPort = 20000;
constexpr int kReservedPorts = 12000;

// Runs `op` (bind or connect) on a fresh TCP socket and 127.0.0.1:`port`; true when it succeeded.
bool on_loopback_port(int port, int (*op)(int, const sockaddr*, socklen_t)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool done = op(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return done;
}

// True when nothing holds 127.0.0.1:`port` (a listener, or a connection still waiting out its end).
bool port_is_free(int port) { return on_loopback_port(port, ::bind); }

// True once something accepts connections on 127.0.0.1:`port`.
bool port_accepts(int port) { return on_loopback_port(port, ::connect); }

// The signals that /proc lists in a mask, numbered from 1.
constexpr int kListedSignals = 64;

// The kernel's flag of a task whose exit has begun, in the flags field of its stat.
constexpr unsigned long kTaskExiting = 0x4;

// A task's stat: "pid (comm) state ppid pgrp session tty_nr tpgid flags ..."; the name may hold
// spaces and parentheses. False when it cannot be read (the task has gone).
bool read_task_stat(const std::filesystem::path& stat, ProcessEntry& entry) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream rest(line.substr(name_end + 1));
  long terminal = 0;
  pid_t terminal_group = 0;
  unsigned long flags = 0;
  if (!(rest >> entry.state >> entry.parent >> entry.group >> entry.session >> terminal >> terminal_group >> flags))
    return false;
  entry.exiting = (flags & kTaskExiting) != 0;
  return true;
}

// Whether a task, as read into `task`, still runs: it has neither ended nor begun its exit.
bool task_runs(const ProcessEntry& task) { return task.state != 'Z' && task.state != 'X' && !task.exiting; }

// Whether the process whose first thread was read into `first` runs: that thread does, or, once it
// has ended or begun its exit, another of its threads still does.
bool runs_from_its_first_thread(pid_t pid, const ProcessEntry& first) {
  if (task_runs(first)) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ProcessEntry task;
    if (read_task_stat(it->path() / "stat", task) && task_runs(task)) return true;
  }
  return false;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

void read_until(int fd, std::chrono::steady_clock::time_point deadline, std::string& text,
                const std::function<bool(const std::string&)>& enough) {
  pollfd ready{fd, POLLIN, 0};
  while (!enough(text)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
  const std::filesystem::path folder = std::filesystem::path("/proc") / std::to_string(pid);
  ProcessEntry entry{.pid = pid};
  if (!read_task_stat(folder / "stat", entry)) return std::nullopt;
  std::error_code unreadable;  // another user's process, or one that just ended
  entry.executable = std::filesystem::read_symlink(folder / "exe", unreadable);
  return entry;
}

bool process_runs(pid_t pid) {
  ProcessEntry first;
  return read_task_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat", first) &&
         runs_from_its_first_thread(pid, first);
}

std::optional<std::vector<int>> signals_in_status(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field + ":")) continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    std::vector<int> found;
    for (int signal_number = 1; signal_number <= kListedSignals; ++signal_number) {
      if (((mask >> (signal_number - 1)) & 1ULL) != 0) found.push_back(signal_number);
    }
    return found;
  }
  return std::nullopt;
}

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto entry = process_entry(static_cast<pid_t>(std::stol(name)));
    if (!entry || !runs_from_its_first_thread(entry->pid, *entry)) continue;
    found.push_back(std::move(*entry));
  }
  return found;
}

bool group_runs(pid_t group) {
  return std::ranges::any_of(running_processes(), [&](const ProcessEntry& p) { return p.group == group; });
}

std::vector<pid_t> children_running(pid_t parent, const std::string& executable) {
  std::vector<pid_t> found;
  for (const auto& p : running_processes()) {
    if (p.parent == parent && p.executable.filename() == executable) found.push_back(p.pid);
  }
  return found;
}

void take_start_signals(const std::vector<int>& ignored) {
  struct sigaction action {};
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    action.sa_handler = std::ranges::find(ignored, signal_number) != ignored.end() ? SIG_IGN : SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);  // fails, harmlessly, for SIGKILL and SIGSTOP
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void take_start_descriptors(std::span<const int> kept) {
  // A standard stream the child was given by dup2 stays open; one that was free in the test
  // process and took the child's /dev/null itself does as well.
  for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFD, 0);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // A kernel before 5.11: each descriptor the limit allows, one by one.
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1 << 16;
    for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  for (const int fd : kept) ::fcntl(fd, F_SETFD, 0);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd,
                           bool discard_output, const std::vector<int>& ignored_signals, int output_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own group, so the whole tree (the program and its web processes) can be killed; and it
    // dies with the test process.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) ::_exit(127);
    ::dup2(null, 0);
    if (discard_output) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (output_fd >= 0) ::dup2(output_fd, 1);
    const int kept[] = {keep_fd};
    take_start_descriptors(keep_fd >= 0 ? std::span<const int>(kept) : std::span<const int>());
    take_start_signals(ignored_signals);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "could not start " + argv.front());
  }
  ::setpgid(pid_, pid_);
}

ProgramRun run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ChildProcess child(argv, env, -1, false, {}, fds[1]);
  ::close(fds[1]);
  ProgramRun run;
  // To the end of its output: the program has closed it, which it does at its end.
  read_until(fds[0], deadline, run.output, [](const std::string&) { return false; });
  ::close(fds[0]);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  run.status = child.wait_for_exit(std::max(left, 0ms));
  return run;
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      gone_(std::exchange(other.gone_, false)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    gone_ = std::exchange(other.gone_, false);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
  }
  return *this;
}

int ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  // Without a process, waitpid would wait for any child of the test process.
  if (pid_ <= 0) throw std::logic_error("no process to wait for");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has_ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_.value_or(-1);
}

bool ChildProcess::still_ours() {
  if (pid_ <= 0 || gone_) return false;
  // Asked without reaping: an ended process keeps its pid, and with it its group's number, until
  // it is reaped, so no process of anyone else's can hold either while this answers true.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Reaped by another waiter of this process: the pid may be anyone's by now.
    if (errno == ECHILD) gone_ = true;
    return !gone_;
  }
  if (info.si_pid == pid_ && !exit_status_) {
    exit_status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }
  return true;
}

bool ChildProcess::has_ended() {
  // The kernel reports a process's end only once its last thread has gone.
  still_ours();
  return pid_ <= 0 || gone_ || exit_status_.has_value();
}

void ChildProcess::signal_group(int signal_number) {
  if (still_ours()) ::kill(-pid_, signal_number);
}

void ChildProcess::reap() {
  if (still_ours()) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  gone_ = true;
  pid_ = -1;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  signal_group(SIGKILL);
  reap();
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  signal_group(SIGTERM);
  for (int i = 0; i < 100 && !has_ended(); ++i) std::this_thread::sleep_for(10ms);
  // Whatever of the group is left, while its leader, ended or not, still holds the group's number.
  signal_group(SIGKILL);
  reap();
}

ReservedPort ReservedPort::pick() {
  // Sessions of one run start at different places, so that they seldom try the same ports.
  const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    static_cast<unsigned>(::getpid()) * 2654435761u;
  for (int i = 0; i < kReservedPorts; ++i) {
    const int port = kFirstReservedPort + static_cast<int>((seed + static_cast<unsigned>(i)) % kReservedPorts);
    // The lock is a name in the abstract socket namespace, which every test process of the machine
    // sees and none leaves behind: the kernel lets it go with the socket, however the process ends.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "velmora-e2e-port-" + std::to_string(::getuid()) + "-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && port_is_free(port)) {
      return ReservedPort(port, fd);
    }
    ::close(fd);
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

ReservedPort::~ReservedPort() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : port_(std::exchange(other.port_, 0)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    port_ = std::exchange(other.port_, 0);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

const std::vector<std::string>& launcher_variables() {
  static const std::vector<std::string> names{"DESKTOP_STARTUP_ID", "DESKTOP_AUTOSTART_ID", "XDG_ACTIVATION_TOKEN"};
  return names;
}

void set_variable(std::vector<std::string>& env, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=')) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
  env.push_back(entry);
}

std::vector<std::string> isolated_environment() { return vlm::testing::started_environment(); }

std::string error_text(int error, const std::vector<std::string>& env) {
  // Written by a program of that environment: glibc takes the language of its texts from LANGUAGE
  // as well as from the locale, and reads it from its own process's environment.
  const ProgramRun run = run_to_end({VLM_ERROR_TEXT_PATH, std::to_string(error)}, env,
                                    std::chrono::seconds(kRequestTimeoutSeconds));
  if (run.status != 0) throw std::runtime_error("the error's text could not be read: status " + std::to_string(run.status));
  return run.output;
}

std::vector<std::string> window_environment() {
  return {"GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"};
}

namespace {

// GDK hands its first display the startup id it copied from the environment as its library loaded,
// before any code of the tests ran: the process's windows would carry the terminal's launch id,
// and the launch's time as their user time. Both go before GTK opens a window there.
void forget_the_launch(GdkDisplayManager* /*manager*/, GdkDisplay* display, gpointer /*data*/) {
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, nullptr);
}

}  // namespace

::testing::AssertionResult enter_in_process_display(vlm::testing::ScopedEnv& env, const std::filesystem::path& dir) {
  static XvfbDisplay* display = nullptr;
  static SessionBus* bus = nullptr;
  // Once for the process: the manager tells of each display GDK opens, its default set by then.
  static const gulong forgets = g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(forget_the_launch),
                                                 nullptr);
  (void)forgets;
  // GDK opens one display for the process and keeps it: one that a test opened a window on before
  // the process's display started, or beside it, is the one every later window would go to, and
  // once that display's server has ended GDK's first call to it ends the process with status 1.
  // (Its number says nothing once it has ended: a later server may have been given it.)
  if (GdkDisplay* kept = gdk_display_get_default();
      kept != nullptr && (display == nullptr || display->display() != gdk_display_get_name(kept))) {
    return ::testing::AssertionFailure() << "GTK keeps the display " << gdk_display_get_name(kept)
                                         << ", which an earlier test opened in this process, not the process's own";
  }
  try {
    if (display == nullptr) display = new XvfbDisplay(isolated_environment());
    if (bus == nullptr) bus = new SessionBus(isolated_environment());
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "no display for a window in this process: " << e.what();
  }
  env.set("DISPLAY", display->display());
  env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
  // Nothing for GTK to take out of the process's environment as it starts: the launcher's
  // variables, and GDK_NATIVE_WINDOWS, which GTK 3 no longer supports (it warns of it and unsets it
  // as it parses its arguments).
  for (const std::string& name : launcher_variables()) env.unset(name);
  env.unset("GDK_NATIVE_WINDOWS");
  for (const auto& entry : window_environment()) {
    const auto eq = entry.find('=');
    env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    const auto folder = dir / name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    env.set(name, folder.string());
  }
  return ::testing::AssertionSuccess();
}

int run_in_process(shell::App& app, std::chrono::seconds wait) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  std::thread deadline([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, wait, [&] { return ran; })) app.exit(1);
  });
  const int code = app.run([](shell::App&, const shell::RunEvent&) {});
  {
    std::lock_guard lock(mutex);
    ran = true;
  }
  cv.notify_all();
  deadline.join();
  return code;
}

namespace {

// Starts `argv` with the write end of a fresh pipe kept open as `fd_placeholder` in its arguments,
// and returns the first line the child writes to it.
std::string first_line_from_child(ChildProcess& child, std::vector<std::string> argv, const std::string& fd_placeholder,
                                  const std::vector<std::string>& env, const char* what, bool discard_output = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  for (auto& arg : argv) {
    if (const auto at = arg.find(fd_placeholder); at != std::string::npos) {
      arg.replace(at, fd_placeholder.size(), std::to_string(fds[1]));
    }
  }
  child = ChildProcess(argv, env, fds[1], discard_output);
  ::close(fds[1]);
  std::string text;
  read_until(fds[0], std::chrono::steady_clock::now() + kDisplayWait, text,
             [](const std::string& read) { return read.find('\n') != std::string::npos; });
  ::close(fds[0]);
  if (text.find('\n') == std::string::npos) throw std::runtime_error(std::string(what) + " did not report its address");
  return text.substr(0, text.find('\n'));
}

}  // namespace

XvfbDisplay::XvfbDisplay(const std::vector<std::string>& env) {
  // The X server picks a free display number and writes it to our pipe. It listens on the abstract
  // socket alone, which the kernel lets go with it: a socket in /tmp/.X11-unix would outlive the
  // display of a window in the test process, which ends with the process by a SIGKILL.
  display_ = ":" + first_line_from_child(server_,
                                         {"/usr/bin/Xvfb", "-displayfd", "{fd}", "-screen", "0", "1920x1080x24", "-nolisten",
                                          "tcp", "-nolisten", "unix", "-noreset"},
                                         "{fd}", env, "Xvfb");
}

SessionBus::SessionBus(const std::vector<std::string>& env) {
  // A bus of our own: without one, GLib autolaunches a session bus that outlives the test, and the
  // accessibility launcher it activates with it. Everything the bus starts stays in its process
  // group and is stopped with it. The bus of a window in the test process itself is never stopped:
  // it dies with the process, and the accessibility services it started end on their own a little
  // later. They write nowhere near the test's output, which CTest reads until the last process
  // holding it has closed it; one that hung on its way out once held a passed test for 300 s.
  //
  // Its socket lies in the tests' temporary folder, not the system's, and what it starts (the
  // accessibility launcher and its bus) finds the home and runtime folders of the tests, not the
  // user's: without them it binds the user's own ~/.cache/at-spi/bus.
  std::vector<std::string> bus_env = env;
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const std::string prefix = std::string(name) + "=";
    const char* own = std::getenv(name);
    if (own != nullptr && std::ranges::none_of(bus_env, [&](const std::string& e) { return e.starts_with(prefix); })) {
      bus_env.push_back(prefix + own);
    }
  }
  const std::string listen = "--address=unix:dir=" + std::filesystem::temp_directory_path().string();
  address_ = first_line_from_child(daemon_,
                                   {"/usr/bin/dbus-daemon", "--session", "--nofork", listen, "--print-address={fd}"}, "{fd}",
                                   bus_env, "dbus-daemon", true);
}

std::vector<std::string> program_environment(const std::string& display, const std::string& bus_address,
                                             const std::filesystem::path& folder) {
  std::vector<std::string> env = isolated_environment();
  set_variable(env, "DISPLAY=" + display);
  for (const std::string& entry : window_environment()) set_variable(env, entry);
  set_variable(env, "DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  for (const std::string& entry : own_folders(folder)) set_variable(env, entry);
  return env;
}

DesktopSession::DesktopSession(SessionOptions options)
    : program_path_(VLM_VELMORA_PATH), ignored_signals_(options.ignored_signals), request_timeout_(kRequestTimeoutSeconds) {
  const std::vector<std::string> base_env = isolated_environment();
  xvfb_ = std::make_unique<XvfbDisplay>(base_env);
  display_ = xvfb_->display();
  // The bus, and what it starts, in the session's own folders.
  std::vector<std::string> bus_env = base_env;
  for (const std::string& entry : own_folders(dir_.path())) set_variable(bus_env, entry);
  bus_ = std::make_unique<SessionBus>(bus_env);

  env_ = program_environment(display_, bus_->address(), dir_.path());
  for (const auto& entry : options.environment) set_variable(env_, entry);
  for (const auto& [relative, content] : options.config_files) {
    const auto file = dir_ / "config" / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }

  driver_port_ = ReservedPort::pick();
  const std::string port = std::to_string(driver_port_.port());
  driver_ = ChildProcess({"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=" + port}, env_);
  driver_url_ = "http://127.0.0.1:" + port;
  const auto driver_deadline = std::chrono::steady_clock::now() + kDriverWait;
  while (true) {
    try {
      auto status = get("/status");
      if (status.value("value", nlohmann::json::object()).value("ready", false)) break;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > driver_deadline) throw std::runtime_error("WebKitWebDriver did not start");
    std::this_thread::sleep_for(50ms);
  }
  open_program();
}

void DesktopSession::open_program() {
  // The program is started here, not by the driver, on a port of our own for its remote inspector:
  // a port the driver picks can be taken by another program's bind before the program binds it.
  inspector_port_ = ReservedPort::pick();
  const std::string inspector = "127.0.0.1:" + std::to_string(inspector_port_.port());
  std::vector<std::string> env = env_;
  set_variable(env, "WEBKIT_INSPECTOR_SERVER=" + inspector);
  program_ = ChildProcess({program_path_.string(), "--automation"}, env, -1, false, ignored_signals_);
  const auto deadline = std::chrono::steady_clock::now() + kPageLoadWait;
  while (!port_accepts(inspector_port_.port())) {
    if (program_.has_ended()) throw std::runtime_error("the program ended before its inspector server started");
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the program's inspector server did not start");
    std::this_thread::sleep_for(20ms);
  }
  attach_driver();
}

void DesktopSession::attach_driver() {
  const std::string inspector = "127.0.0.1:" + std::to_string(inspector_port_.port());
  nlohmann::json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"targetAddress", inspector}}}}}}}};
  auto created = post("/session", capabilities);
  session_ = created["value"].value("sessionId", "");
  if (session_.empty()) throw std::runtime_error("no WebDriver session: " + created.dump());
  if (!wait_until("return document.readyState === 'complete' && !!window.__VLM_IPC__", true, kPageLoadWait)) {
    throw std::runtime_error("the page did not load");
  }
  execute(notice_log_script() + "return true;");
}

void DesktopSession::reattach_driver() {
  // The driver ended the session it had with the page's web process; the program still runs.
  try {
    request("DELETE", driver_url_ + "/session/" + session_, "");
  } catch (const std::exception&) {
  }
  session_.clear();
  attach_driver();
}

std::string DesktopSession::notice_log_script() {
  // Each notice is a new element (keyed by its serial), so every notice element added is one
  // notice. They are taken from the mutation records, which keep an element that was replaced
  // since; an element whose parent was added in the same batch shows up twice, hence `seen`.
  return "if (!window.__vlmNotices) {"
         " const log = window.__vlmNotices = []; const seen = new WeakSet();"
         " const notice = '[data-notice-id=\"app-notice\"]';"
         " const take = (n) => { if (!seen.has(n)) { seen.add(n); log.push(n.textContent.trim()); } };"
         " document.querySelectorAll(notice).forEach(take);"
         " new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => {"
         "   if (n.nodeType !== Node.ELEMENT_NODE) return;"
         "   if (n.matches(notice)) take(n); else n.querySelectorAll(notice).forEach(take); })))"
         " .observe(document.documentElement, {childList: true, subtree: true}); }";
}

bool wait_for_group_end(ChildProcess& program, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const pid_t group = program.pid();
  while (!program.has_ended()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  // The web engine's processes end after the window's: its network process writes the page's
  // local storage on its way out. A restart kills the group, so it waits until they are done.
  while (group_runs(group)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void end_program(ChildProcess& program) {
  // Ended as a desktop session's end ends it, so that it goes through its whole end (its leak
  // check too, in a sanitized build): one that does not end within the bound hangs at its quit,
  // which fails the test. One that has ended by itself is left to its test.
  const bool running = program.pid() > 0 && !program.has_ended();
  if (running) ::kill(program.pid(), SIGTERM);
  if (program.pid() > 0 && !wait_for_group_end(program, kEndWait)) {
    ADD_FAILURE() << "the program did not end within " << kEndWait.count() << " s of SIGTERM";
  } else if (running && program.exit_status() != 0) {
    ADD_FAILURE() << "the program ended with status " << program.exit_status().value_or(-1) << " after SIGTERM";
  }
  // Whatever of its group is left after a failed end.
  program.kill();
}

void DesktopSession::close_program() {
  if (!session_.empty()) {
    try {
      request("DELETE", driver_url_ + "/session/" + session_, "");
    } catch (const std::exception&) {
    }
    session_.clear();
  }
  end_program(program_);
}

void DesktopSession::restart() {
  // The program is reaped once all of its threads have ended: only then has it let go of its
  // single-instance lock, and the next start finds no instance to hand over to.
  close_program();
  open_program();
}

void DesktopSession::start_as(const std::filesystem::path& program) {
  close_program();
  program_path_ = program;
  open_program();
}

bool DesktopSession::wait_for_program_end(std::chrono::milliseconds timeout) {
  return wait_for_group_end(program_, timeout);
}

std::optional<DesktopSession::EndTimes> DesktopSession::time_program_end(std::chrono::steady_clock::time_point from,
                                                                         std::chrono::milliseconds timeout) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto deadline = from + timeout;
  const std::filesystem::path socket = instance_socket();
  const pid_t group = program_.pid();
  std::optional<milliseconds> work;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::error_code ec;
    if (!work && !std::filesystem::exists(socket, ec)) work = duration_cast<milliseconds>(now - from);
    // The web engine's processes end after the window's, and count as the program's.
    if (program_.has_ended() && !group_runs(group)) {
      const auto gone = duration_cast<milliseconds>(now - from);
      return EndTimes{work.value_or(gone), gone};
    }
    if (now > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void expect_ended_within(const DesktopSession::EndTimes& took, std::chrono::milliseconds bound) {
  EXPECT_LT(took.work, bound) << "the program's own end took " << took.work.count() << " ms";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(took.process, bound) << "the program's process ended " << took.process.count() << " ms after the quit";
#endif
}

std::filesystem::path DesktopSession::instance_socket() const {
  constexpr std::string_view kName = "XDG_RUNTIME_DIR=";
  for (const auto& entry : env_) {
    if (entry.starts_with(kName)) return std::filesystem::path(entry.substr(kName.size())) / "com.marrowick.vlm.sock";
  }
  return {};
}

std::filesystem::path DesktopSession::screenshot(const std::string& name) {
  // Pictures are taken once the page has come to rest: its images are loaded and finite
  // animations (views fading and sliding in) have ended; endless ones such as spinners are ignored.
  wait_until(
      "return [...document.images].every(i => i.complete) && document.getAnimations().filter(a =>"
      " a.playState === 'running' && a.effect && a.effect.getComputedTiming().iterations !== Infinity).length === 0",
      true, kPageLoadWait);
  // WebKit decodes images for painting on its own schedule; wait for the decoding and two frames.
  const nlohmann::json settled = execute_async(
      "Promise.all([...document.images].map(i => i.decode().catch(() => {})))"
      ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
  if (settled != true) throw std::runtime_error("the page did not settle for the picture " + name + ": " + settled.dump());
  // A refused picture comes back as the driver's error object; its text says why.
  const nlohmann::json shot = get("/screenshot").at("value");
  if (!shot.is_string()) throw std::runtime_error("WebDriver took no picture " + name + ": " + shot.dump());
  const std::string encoded = shot.get<std::string>();
  std::string png(encoded.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                      reinterpret_cast<const unsigned char*>(encoded.data()),
                                      static_cast<int>(encoded.size()));
  if (written < 0) throw std::runtime_error("the screenshot is not base64");
  std::size_t padding = 0;
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it) ++padding;
  png.resize(static_cast<std::size_t>(written) - padding);
  const std::filesystem::path dir = VLM_E2E_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  std::ofstream(file, std::ios::binary) << png;
  return file;
}

std::filesystem::path DesktopSession::screen_picture(const std::string& name) {
  const std::filesystem::path dir = VLM_E2E_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  // ImageMagick's import reads the screen as any X client would.
  ChildProcess import({"/usr/bin/import", "-window", "root", file.string()}, env_);
  if (import.wait_for_exit(std::chrono::seconds(kRequestTimeoutSeconds)) != 0) {
    throw std::runtime_error("the screen's picture " + name + " was not taken");
  }
  return file;
}

DesktopSession::~DesktopSession() {
  close_program();
  driver_.stop();
  bus_.reset();
  xvfb_.reset();
}

nlohmann::json DesktopSession::request(const std::string& method, const std::string& url, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(request_timeout_.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
  const CURLcode code = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    // The command names which step of a scene hung: the session's start, a script or a picture.
    const std::string command = url.substr(url.find('/', std::string("http://").size()));
    throw std::runtime_error("WebDriver request failed: " + method + " " + command + " " + curl_easy_strerror(code));
  }
  return nlohmann::json::parse(response);
}

nlohmann::json DesktopSession::get(const std::string& path) {
  return request(
      "GET", driver_url_ + (path.starts_with("/session/") || path == "/status" ? path : "/session/" + session_ + path), "");
}

nlohmann::json DesktopSession::post(const std::string& path, const nlohmann::json& body) {
  const std::string url = driver_url_ + (path == "/session" ? path : "/session/" + session_ + path);
  return request("POST", url, body.dump());
}

nlohmann::json DesktopSession::execute_async(const std::string& body) {
  const std::string script = "const done = arguments[0];\n" + body;
  return post("/execute/async", {{"script", script}, {"args", nlohmann::json::array()}})["value"];
}

void DesktopSession::allow_long_scripts(std::chrono::seconds limit) {
  post("/timeouts", {{"script", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
  // The driver answers a script that ran out of its time itself; the request waits past that.
  request_timeout_ = std::max(request_timeout_, limit + 30s);
}

nlohmann::json DesktopSession::invoke(const std::string& command, const nlohmann::json& args) {
  return execute_async("window.__VLM_IPC__.invoke(" + nlohmann::json(command).dump() + ", " + args.dump() +
                       ").then(v => done({ok: v}), e => done({error: e}));");
}

nlohmann::json DesktopSession::execute(const std::string& body) {
  return post("/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}})["value"];
}

bool DesktopSession::wait_until(const std::string& script, const nlohmann::json& expected,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (execute(script) == expected) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace vlm::e2e
