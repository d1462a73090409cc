// One desktop session for a test: an Xvfb display of its own, WebKitWebDriver, and the program
// started with automation allowed, which the driver attaches to. Everything is stopped when the
// session ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fakes/started_environment.hpp"
#include "fakes/temp_dir.hpp"

namespace testing {
class AssertionResult;
}

namespace vlm::testing {
class ScopedEnv;
}

namespace vlm::shell {
class App;
}

namespace vlm::e2e {

// In a child forked to start a program, before its exec: every signal's default action and none
// blocked, but `ignored`, which it ignores, as a desktop session starts a program. The test process
// may hold others ignored: it was started under nohup or as a script's background job, or a web
// view of its own has ignored SIGPIPE for good.
void take_start_signals(const std::vector<int>& ignored);

// In a child forked to start a program, before its exec: its standard streams stay open and every
// other descriptor but `kept` closes at the exec. The test process holds descriptors a program
// has no business with: the pipes and sockets of its tests' servers, and whatever its own start
// handed it (a make's job slots, a terminal's or an editor's). Calls only what a child forked from
// a threaded process may.
void take_start_descriptors(std::span<const int> kept);

// A child process in its own process group, killed with the group when it goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  // With `discard_output`, the process (and whatever it starts) writes to /dev/null instead of the
  // test's own output.
  // It starts with every other signal at its default and none blocked, whatever the test process
  // holds, and with `ignored_signals` ignored, as a shell's background job or nohup starts a program.
  // With `output_fd`, its standard output goes there (a pipe the test reads). With `keep_fd`, it
  // holds that descriptor as well; it holds no other of the test process's. A fork that fails
  // throws std::system_error with its errno.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1,
               bool discard_output = false, const std::vector<int>& ignored_signals = {}, int output_fd = -1);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // The exit status, or 128 and the signal's number, or -1 when it did not end in time (it is
  // then killed).
  int wait_for_exit(std::chrono::milliseconds timeout);
  // True once the process has ended (all of its threads). It is not reaped yet: until stop() or
  // kill() it keeps its pid, and the group's number with it, so that a signal to the group reaches
  // only the processes it started, never a stranger that the system gave the number again.
  bool has_ended();
  // How it ended, once has_ended found it ended: its exit status, or 128 and the signal's number.
  std::optional<int> exit_status() const { return exit_status_; }
  // Asks the group to end, then kills what is left of it after a second, and reaps the process.
  void stop();
  // Kills the whole group at once and reaps the process.
  void kill();

 private:
  // Whether the pid is still this object's process, running or ended but not reaped; notes its end.
  // False once it was reaped, here or (against the rule) by another waiter of the test process.
  bool still_ours();
  // Signals the group, only while its leader holds the number.
  void signal_group(int signal_number);
  void reap();

  pid_t pid_ = -1;
  bool gone_ = false;
  std::optional<int> exit_status_;
};

// Appends what `fd` gives to `text` until `enough` says so of it, the end of what it gives, or the
// deadline.
void read_until(int fd, std::chrono::steady_clock::time_point deadline, std::string& text,
                const std::function<bool(const std::string&)>& enough);

// How a program run to its end ended: its exit status as ChildProcess::wait_for_exit gives it (-1
// when it had not ended within the time it was given, and was killed), and what it wrote to its
// standard output by then.
struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs `argv` to its end as a ChildProcess, so with every signal at its default and none blocked,
// its standard error the test's own, and gives how it ended and its output.
ProgramRun run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds timeout);

// A process as /proc lists it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // as /proc lists it: 'R', 'S', 'T' (stopped), 'Z' (ended, not reaped)...
  // Its exit has begun: it runs none of its own code again, and closes its files (letting go of
  // their locks) before the kernel lists it as ended.
  bool exiting = false;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::filesystem::path executable;  // empty when it cannot be read
};

// One process, whatever its state, from /proc; none once it is gone. The state and `exiting` are
// those of its first thread.
std::optional<ProcessEntry> process_entry(pid_t pid);

// Whether `pid` still runs, from its own entry in /proc: one of its threads has neither ended nor
// begun its exit. One in its exit no longer runs: whatever it held, its files and their locks, is
// being let go, and nothing of it acts again. Once this has said no, it never says yes again, so a
// check of two states reads the other first: what is seen of it then was seen while `pid` ran.
bool process_runs(pid_t pid);

// The signals of the `field` line (SigIgn, SigBlk, SigCgt...) of /proc/<pid>/status, by number;
// none when there is no such line (the process has gone).
std::optional<std::vector<int>> signals_in_status(pid_t pid, const std::string& field);

// Every process of the machine that runs, as process_runs judges it, from /proc.
std::vector<ProcessEntry> running_processes();

// Whether a process of the group `group` still runs. Its members that outlived the leader belong
// to init now, which may leave them unreaped: one that has ended counts as gone.
bool group_runs(pid_t group);

// The running processes that `parent` started and that run `executable` (a file name).
std::vector<pid_t> children_running(pid_t parent, const std::string& executable);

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

// A private D-Bus session bus, stopped with the object together with whatever it started. Its
// socket lies in this process's temporary folder; what it starts finds the home and XDG folders
// that `env` names, or else this process's own.
class SessionBus {
 public:
  explicit SessionBus(const std::vector<std::string>& env);
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

// A loopback TCP port below the range the system hands out for port 0, free when it was picked and
// held for this object's life through a lock name (an abstract socket), so no other session of the suite picks it and no
// program binding port 0 is given it. The lock goes with the object (or the test process).
class ReservedPort {
 public:
  ReservedPort() = default;
  static ReservedPort pick();
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;

  int port() const { return port_; }

 private:
  ReservedPort(int port, int lock_fd) : port_(port), lock_fd_(lock_fd) {}
  int port_ = 0;
  int lock_fd_ = -1;
};

// Waits until `program` has ended, and the rest of its group (the web engine's processes) with
// it; false when any still runs at the deadline.
bool wait_for_group_end(ChildProcess& program, std::chrono::milliseconds timeout);

// Ends `program` (a launch of the program) as a desktop session's end ends it: its termination
// signal, then up to a minute for it and its group to end. The test fails when they do not, or
// when it ends with a status other than 0; one that had ended by itself is left to its test.
// Whatever of its group is left is killed.
void end_program(ChildProcess& program);

// The variables a launcher hands the one program it starts, for that program's first window, which
// the shell the tests run from keeps when the launcher started its terminal. GDK copies
// DESKTOP_STARTUP_ID (X11's startup notification: the launch's id, its time after "_TIME") and
// DESKTOP_AUTOSTART_ID (the session manager's client id) as its library loads, and takes each out
// of the environment when it first asks for it: the first when its first display becomes the
// default one, which gives the id to every window it opens there and the launch's time as their
// user time; the second when a GtkApplication registers with the session manager.
// XDG_ACTIVATION_TOKEN is Wayland's form of the first.
const std::vector<std::string>& launcher_variables();

// Sets `entry` ("NAME=value") in `env` in place of every entry of that name: what a test or the
// harness sets for a program is what the program finds, never an entry behind an earlier one.
void set_variable(std::vector<std::string>& env, const std::string& entry);

// The environment every program the tests start begins with (vlm::testing::started_environment):
// the test process's PATH and TMPDIR, the locale C.UTF-8 and, in a sanitized build, the sanitizer's
// settings. Nothing else of the shell the tests were started from reaches a program: neither its
// display, bus, folders and launcher variables, nor its GDK backend, proxies, theme, text scale,
// locale or the web engine's switches. A test that is about one of them sets it itself.
std::vector<std::string> isolated_environment();

// The tests' own home, data, configuration, cache and runtime folders below `folder`.
using vlm::testing::own_folders;

// The text of the system's error `error` (an errno) as a program running with `env` writes it:
// in that environment's locale.
std::string error_text(int error, const std::vector<std::string>& env);

// How every window under test is drawn, beyond its display: X11, no accessibility bridge, and
// web pages painted on the CPU. Without a GPU the web engine's GL painting threads run on Mesa's
// software rasteriser, which now and then crashes the web process inside the driver.
std::vector<std::string> window_environment();

// The environment a program runs with on `display` and the bus at `bus_address`: the isolated one,
// the window's, and its own folders below `folder`.
std::vector<std::string> program_environment(const std::string& display, const std::string& bus_address,
                                             const std::filesystem::path& folder);

// For a window in the test process itself: points `env` at the process's one display and bus
// (started by the first call: GTK keeps the first display it opened for good; both end with the
// process), at what a window needs, and at per-user folders of its own under `dir`, and unsets the
// launcher variables and GDK_NATIVE_WINDOWS through it, so that GTK takes none of them out of the
// process's environment and they are back once `env` goes. The startup id GDK copied of them as it loaded is taken off
// the process's display as GDK opens it, before any window. Every test that opens a window in this
// process comes through here, so that GTK's display is always this one. Fails, saying why, when
// the display cannot be started, or when GTK already keeps another display, one that a test opened
// on its own: a window would go there, and GDK ends the whole process at once when that display
// has gone.
[[nodiscard]] ::testing::AssertionResult enter_in_process_display(vlm::testing::ScopedEnv& env,
                                                                  const std::filesystem::path& dir);

// Runs the shell's main loop in this process and gives its exit code; a run that has not ended
// within `wait` is ended with exit code 1 instead of hanging the test.
int run_in_process(shell::App& app, std::chrono::seconds wait);

// What a session starts with beyond the isolated defaults.
struct SessionOptions {
  // "NAME=value" entries; an entry replaces an inherited variable of the same name.
  std::vector<std::string> environment;
  // Files written below the session's configuration folder (XDG_CONFIG_HOME) before the start,
  // by path relative to it.
  std::map<std::string, std::string> config_files;
  // Signals the program is started with ignored (SIGHUP under nohup, say).
  std::vector<int> ignored_signals;
};

class DesktopSession {
 public:
  explicit DesktopSession(SessionOptions options = {});
  ~DesktopSession();

  // Ends the program (its termination signal; the test fails when it does not end within a bound)
  // and starts it again on the same home, data and configuration folders. The session's end ends
  // the program the same way.
  void restart();
  // Ends the program and starts it through `program` (a link to it under another name, say) on
  // the same folders; later restarts use it too.
  void start_as(const std::filesystem::path& program);
  // Starts a new WebDriver session with the running program, as after its page's web process
  // ended (the driver then ends the session it had); returns once the page has loaded again.
  void reattach_driver();
  // Waits until the program has ended by itself (a restart request in a test build ends it
  // without a new start), the web engine's processes included; false when any still runs at the
  // deadline.
  bool wait_for_program_end(std::chrono::milliseconds timeout);
  // How long after `from` the program's end took: `work` until the last step of its own, the
  // removal of its single-instance socket; `process` until its process was gone, the web engine's
  // with it. Between the two lies only the processes' exit (under the address sanitizer the leak
  // check). Waits up to `timeout` for them; nullopt when any still runs then.
  struct EndTimes {
    std::chrono::milliseconds work{};
    std::chrono::milliseconds process{};
  };
  std::optional<EndTimes> time_program_end(std::chrono::steady_clock::time_point from, std::chrono::milliseconds timeout);
  // The single-instance socket the running program listens on.
  std::filesystem::path instance_socket() const;
  // Saves the window's picture as build/e2e-screenshots/<name>.png and returns its path.
  std::filesystem::path screenshot(const std::string& name);
  // Saves the whole screen, native menus and dialogs over the window included, the same way.
  std::filesystem::path screen_picture(const std::string& name);
  // The program's process (the leader of its process group).
  pid_t program_pid() const { return program_.pid(); }
  // How the program ended, once wait_for_program_end saw it end.
  std::optional<int> program_exit_status() const { return program_.exit_status(); }

  // Runs an asynchronous script in the page; the script calls `done(value)`.
  nlohmann::json execute_async(const std::string& body);
  // Lets a page script run for up to `limit` (the driver's default is half a minute): the driver
  // is told so, and each request to it is waited for that long, and a little more, before it
  // counts as hung.
  void allow_long_scripts(std::chrono::seconds limit);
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

  // A page script that keeps the text of every notice shown from now on in `window.__vlmNotices`,
  // so that a notice can be found after a later one replaced it or its time on screen ran out.
  static std::string notice_log_script();

 private:
  nlohmann::json request(const std::string& method, const std::string& url, const std::string& body);
  void open_program();
  void attach_driver();
  void close_program();

  vlm::testing::TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  std::string display_;
  ReservedPort driver_port_;
  ChildProcess driver_;
  std::string driver_url_;
  ReservedPort inspector_port_;
  std::filesystem::path program_path_;
  std::vector<int> ignored_signals_;
  ChildProcess program_;
  std::string session_;
  std::chrono::seconds request_timeout_;
};

// Expects the program's end within `bound`: its own work always, and its whole process too unless
// the build carries the address sanitizer, whose leak check at the exit is no wait of the program's.
void expect_ended_within(const DesktopSession::EndTimes& took, std::chrono::milliseconds bound);

}  // namespace vlm::e2e
