// The program's end while work still runs, as a user brings it about: the window closed as a
// window manager's close button closes it, or the termination signal a desktop session's end
// sends. What the program started goes with it, the end comes within a bound, the next start
// recovers what it left, and a later launch never runs as the instance beside an ending one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mcp/client/interop_peer.hpp"
#include "support/desktop_session.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_helpers.hpp"
#include "support/x_display_user.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// From the close to the program's process gone, with its web engine: its work stops at the next
// step, an outside server that does not answer the end of its session has one second, and the
// database is closed. Held on a loaded machine; the figure itself is printed.
constexpr auto kQuitBound = 4s;
// The archive of the import that runs when the window closes.
constexpr std::uint64_t kLargeArchiveBytes = 1ULL << 30;
// The files a transaction copies into the game's folder when the window closes.
constexpr int kTransactionFiles = 1500;
// The file of that transaction that replaces one of the game's own; the program holds its copy at
// the copy's first step until the stop comes.
constexpr std::uint64_t kReplacedFileBytes = 1ULL << 20;
// How many of the small files are copied before it.
constexpr int kFilesBeforeTheLargeOne = 20;

// How the program is ended: its window closed, or a signal (0: none) to its process or, with
// `to_group`, to the whole process group it was started in.
struct Quit {
  std::string name;
  int signal = 0;
  bool to_group = false;
};
const Quit kCloseTheWindow{"TheWindowClosed", 0};

void PrintTo(const Quit& q, std::ostream* out) { *out << q.name; }

fs::path environment_path(const DesktopSession& session, const std::string& name) {
  for (const auto& entry : session.environment()) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

// The fixed application folder, which a first start makes the data root.
fs::path data_root(const DesktopSession& session) {
  return environment_path(session, "XDG_DATA_HOME") / "com.marrowick.vlm";
}

// The program's main window, as the display shows it.
std::optional<TopLevel> shown_main_window(XDisplayUser& x) {
  std::optional<TopLevel> main_window;
  for (const auto& w : x.shown_windows()) {
    if (w.type == "_NET_WM_WINDOW_TYPE_NORMAL" && w.title == "Velmora") main_window = w;
  }
  return main_window;
}

// Ends the program as a user would and waits until it is gone; the time it took.
DesktopSession::EndTimes quit_and_wait(DesktopSession& session, const Quit& how) {
  XDisplayUser x(session.display());
  const std::optional<TopLevel> main_window = shown_main_window(x);
  EXPECT_TRUE(main_window.has_value()) << "the window is not shown";
  EXPECT_TRUE(fs::exists(session.instance_socket())) << "the program does not listen for later launches";
  const auto started = Clock::now();
  if (how.signal != 0) {
    EXPECT_EQ(::kill(how.to_group ? -session.program_pid() : session.program_pid(), how.signal), 0);
  } else if (main_window) {
    x.close(*main_window);
  }
  const auto took = session.time_program_end(started, kPageWait);
  EXPECT_TRUE(took.has_value() && session.wait_for_program_end(kPageWait)) << "the program did not end";
  EXPECT_EQ(session.program_exit_status(), 0) << "the program did not end as it should";
  const DesktopSession::EndTimes times = took.value_or(DesktopSession::EndTimes{kPageWait, kPageWait});
  std::printf("[ quit     ] the program's work ended %lld ms and its process %lld ms after %s\n",
              static_cast<long long>(times.work.count()), static_cast<long long>(times.process.count()),
              how.signal != 0 ? strsignal(how.signal) : "its window closed");
  return times;
}

// Whether the process holds the whole-file lock (flock) of `file`, as the kernel lists it.
bool holds_lock(pid_t pid, const fs::path& file) {
  struct stat seen {};
  if (::stat(file.c_str(), &seen) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 2286 fe:00:1234 0 EOF": the holder, then device and inode.
    std::istringstream in(line);
    std::string number, kind, mode, access, device;
    pid_t holder = 0;
    if (!(in >> number >> kind >> mode >> access >> holder >> device) || kind != "FLOCK" || holder != pid) continue;
    if (device.substr(device.rfind(':') + 1) == std::to_string(seen.st_ino)) return true;
  }
  return false;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A text answer of manager.db, read beside the running program as another reader would.
std::optional<std::string> query_text(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

void put_u16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, value & 0xffff);
  put_u16(out, value >> 16);
}

// A valid ZIP archive of one stored entry of `size` zero bytes (below 4 GiB), made in a moment:
// the entry's data is a hole in the file.
void write_large_zip(const fs::path& path, std::uint64_t size) {
  const std::string name = "large.bin";
  const std::vector<unsigned char> zeros(1 << 20, 0);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint64_t done = 0; done < size; done += zeros.size()) {
    crc = crc32(crc, zeros.data(), static_cast<uInt>(std::min<std::uint64_t>(zeros.size(), size - done)));
  }
  const auto crc32_value = static_cast<std::uint32_t>(crc);
  const auto size32 = static_cast<std::uint32_t>(size);
  const auto name_size = static_cast<std::uint32_t>(name.size());
  constexpr std::uint32_t kDosDate = 0x21;  // 1980-01-01

  std::string local;
  put_u32(local, 0x04034b50U);
  for (std::uint32_t v : {10U, 0U, 0U, 0U, kDosDate}) put_u16(local, v);
  for (std::uint32_t v : {crc32_value, size32, size32}) put_u32(local, v);
  for (std::uint32_t v : {name_size, 0U}) put_u16(local, v);
  local += name;

  std::string directory;
  put_u32(directory, 0x02014b50U);
  for (std::uint32_t v : {20U, 10U, 0U, 0U, 0U, kDosDate}) put_u16(directory, v);
  for (std::uint32_t v : {crc32_value, size32, size32}) put_u32(directory, v);
  for (std::uint32_t v : {name_size, 0U, 0U, 0U, 0U}) put_u16(directory, v);
  for (std::uint32_t v : {0U, 0U}) put_u32(directory, v);  // attributes, the local header's offset
  directory += name;
  const auto directory_size = static_cast<std::uint32_t>(directory.size());
  const auto directory_at = static_cast<std::uint32_t>(local.size() + size);
  put_u32(directory, 0x06054b50U);
  for (std::uint32_t v : {0U, 0U, 1U, 1U}) put_u16(directory, v);
  for (std::uint32_t v : {directory_size, directory_at}) put_u32(directory, v);
  put_u16(directory, 0);

  std::ofstream file(path, std::ios::binary);
  file.write(local.data(), static_cast<std::streamsize>(local.size()));
  file.seekp(static_cast<std::streamoff>(directory_at));
  file.write(directory.data(), static_cast<std::streamsize>(directory.size()));
  ASSERT_TRUE(file.good());
}

// What the kernel reports of changes in some folders, in the order they happened.
class FolderEvents {
 public:
  struct Event {
    std::size_t folder;
    std::string name;
    std::uint32_t mask;
  };

  explicit FolderEvents(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const auto& folder : folders) {
      watches_.push_back(::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE));
    }
  }
  ~FolderEvents() { ::close(fd_); }
  bool watching() const {
    return fd_ >= 0 && std::ranges::none_of(watches_, [](int w) { return w < 0; });
  }

  // Everything reported so far; `overflowed` when the kernel had to drop some.
  std::vector<Event> take(bool& overflowed) {
    std::vector<Event> events;
    alignas(inotify_event) std::array<char, 65536> buffer{};
    for (ssize_t got; (got = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) overflowed = true;
        const auto folder = std::ranges::find(watches_, event->wd) - watches_.begin();
        events.push_back(Event{static_cast<std::size_t>(folder), event->len > 0 ? event->name : "", event->mask});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return events;
  }

 private:
  int fd_;
  std::vector<int> watches_;
};

// A stdio server of the user's: a shell script that starts a helper of its own and notes its own
// process id (its group's, as the program starts it in a group of its own) and the helper's, then
// goes on with `body`.
json stdio_server(const fs::path& dir, const std::string& id, const std::string& body, const fs::path& pids) {
  const fs::path script = dir / (id + ".sh");
  write_file(script, "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" >> '" + pids.string() + "'\n" + body);
  return json{{"id", id},
              {"name", "Server " + id},
              {"transport", "stdio"},
              {"command", "/bin/sh"},
              {"args", {script.string()}},
              {"url", nullptr},
              {"env_secret_refs", json::object()},
              {"bearer_secret_ref", nullptr},
              {"enabled", true},
              {"builtin", false}};
}

json http_server(const std::string& id, const std::string& url) {
  return json{{"id", id},           {"name", "Web " + id}, {"transport", "streamable_http"},
              {"command", nullptr}, {"url", url},          {"bearer_secret_ref", nullptr},
              {"enabled", true}};
}

void connect(DesktopSession& session, const json& server) {
  ok_of(session.invoke("mcp_create", {{"config", server}}));
  const json connected = session.invoke(
      "mcp_connect", {{"expectedConfig", server}, {"acceptsUnsandboxedStdio", server["transport"] == "stdio"}});
  ASSERT_TRUE(connected.contains("ok")) << server["id"] << ": " << connected.dump();
}

// Sends a command and does not wait for its answer.
void send(DesktopSession& session, const std::string& command, const json& args) {
  session.execute("window.__VLM_IPC__.invoke(" + json(command).dump() + ", " + args.dump() + "); return true;");
}

class QuitWithServers : public ::testing::TestWithParam<Quit> {};

// Two connected stdio servers, one that keeps running when its input ends and one that leaves
// then, each with a helper of its own; one still in its handshake; an HTTP server that never
// answers the end of its session; the program's own MCP server.
TEST_P(QuitWithServers, EveryOutsideServerAndWhatItStartedGoWithTheProgram) {
  vlm::testing::TempDir dir;
  const fs::path pids = dir / "pids.txt";
  const fs::path requests = dir / "requests.txt";
  vlm::testing::HttpFixture web({"--mute-delete", "--request-log", requests.string()});
  DesktopSession session;

  const std::string fixture = "/usr/bin/node '" + vlm::testing::fixture_script() + "' stdio";
  connect(session, stdio_server(dir.path(), "stay",
                                fixture + "\n# Its input has ended; it stays all the same.\nexec sleep 600\n", pids));
  ASSERT_FALSE(HasFatalFailure());
  connect(session, stdio_server(dir.path(), "leave", "exec " + fixture + "\n", pids));
  ASSERT_FALSE(HasFatalFailure());
  connect(session, http_server("web", web.url()));
  ASSERT_FALSE(HasFatalFailure());
  const json held = stdio_server(dir.path(), "held", "exec sleep 600\n", pids);
  ok_of(session.invoke("mcp_create", {{"config", held}}));
  send(session, "mcp_connect", {{"expectedConfig", held}, {"acceptsUnsandboxedStdio", true}});
  ASSERT_TRUE(wait_for([&] { return lines_of(pids).size() == 3; }));

  std::vector<std::pair<pid_t, pid_t>> started;  // (server's group, helper)
  for (const std::string& line : lines_of(pids)) {
    std::istringstream in(line);
    pid_t group = 0, helper = 0;
    ASSERT_TRUE(in >> group >> helper) << line;
    started.emplace_back(group, helper);
    ASSERT_TRUE(process_runs(helper));
  }
  // The program's own MCP server runs too, with the agent's connection to it.
  const json local = ok_of(session.invoke("mcp_server_start", {{"confirmation", "EAVTL_BSEVV_EVV"}}));
  ASSERT_EQ(local.value("running", false), true) << local.dump();
  const json live = ok_of(session.invoke("mcp_connections"));
  ASSERT_EQ(live.size(), 4u) << live.dump();

  const auto took = quit_and_wait(session, GetParam());
  expect_ended_within(took, kQuitBound);
  for (const auto& [group, helper] : started) {
    EXPECT_FALSE(group_runs(group)) << "a process of the server group " << group << " runs on";
    EXPECT_FALSE(process_runs(helper)) << "the helper " << helper << " runs on";
  }
  const auto asked = lines_of(requests);
  EXPECT_TRUE(std::ranges::any_of(asked, [](const std::string& l) { return l.starts_with("DELETE "); }))
      << "the HTTP session was not ended";
  EXPECT_FALSE(fs::exists(data_root(session) / "manager.db-wal")) << "manager.db was not closed";
}

// The close as a user makes it; the end of a desktop session, Ctrl+C in a terminal, a terminal
// closed under the program.
INSTANTIATE_TEST_SUITE_P(Quits, QuitWithServers,
                         ::testing::Values(kCloseTheWindow, Quit{"Sigterm", SIGTERM}, Quit{"Sigint", SIGINT},
                                           Quit{"Sighup", SIGHUP}),
                         [](const auto& info) { return info.param.name; });

// Whether `signal_number` is in the `field` line of /proc/<pid>/status.
bool signal_in_status(pid_t pid, const std::string& field, int signal_number) {
  const std::optional<std::vector<int>> signals = signals_in_status(pid, field);
  if (!signals) ADD_FAILURE() << "no " << field << " line for " << pid;
  return signals && std::ranges::find(*signals, signal_number) != signals->end();
}

// Ends a later launch that became the instance as a desktop session's end ends a program, once its
// start has taken SIGTERM over: it holds the lock from before its loop and its signal handlers
// come up, and a SIGTERM before them ends it at the signal's default, with no end of its own.
void end_later_launch(ChildProcess& launch) {
  EXPECT_TRUE(wait_for([&] { return signal_in_status(launch.pid(), "SigCgt", SIGTERM); }))
      << "the later launch never took SIGTERM over";
  end_program(launch);
}

// What the window test's web view record (VLM_TEST_WEB_VIEW_LOG) holds of ended web processes.
std::size_t web_process_ends(const fs::path& record) {
  return std::ranges::count_if(
      lines_of(record), [](const std::string& line) { return line.find("\"web-process-ended\"") != std::string::npos; });
}

// A program started with a termination signal ignored, as nohup (SIGHUP) or a shell's background
// job (SIGINT) starts it, keeps ignoring it and so outlives its terminal, and so does its window:
// that signal sent to the whole process group it was started in, as a terminal's hangup or a
// Ctrl+C reaches it, leaves it and its web process running, its page untouched. SIGTERM to the
// launch still ends it with status 0, whatever else it inherited ignored, and nothing of the
// program is left. Started with the defaults, the same signal to its group ends it as closing its
// window does, and nothing runs but the program itself.
struct StartedWith {
  std::string name;
  std::vector<int> ignored;
  int later = 0;
};

void PrintTo(const StartedWith& c, std::ostream* out) { *out << c.name; }

class QuitStartedWith : public ::testing::TestWithParam<StartedWith> {};

TEST_P(QuitStartedWith, TheSignalToItsGroupLeavesAnIgnoringProgramAndItsPageAndSigtermEndsIt) {
  const StartedWith& c = GetParam();
  vlm::testing::TempDir dir;
  const fs::path record = dir / "web-view.jsonl";
  SessionOptions options;
  options.environment = {"VLM_TEST_WEB_VIEW_LOG=" + record.string()};
  options.ignored_signals = c.ignored;
  DesktopSession session(std::move(options));
  const pid_t launched = session.program_pid();
  EXPECT_FALSE(signal_in_status(launched, "SigIgn", SIGCHLD)) << "the launch would not learn how its children end";
  const std::vector<pid_t> moved = children_running(launched, fs::path(VLM_VELMORA_PATH).filename());
  if (c.ignored.empty()) {
    // Nothing between the launch and the window: the launched process is the program.
    EXPECT_EQ(moved, std::vector<pid_t>{}) << "a program started with the defaults started another of itself";
    EXPECT_TRUE(signal_in_status(launched, "SigCgt", c.later));
    const auto took = quit_and_wait(session, Quit{c.name, c.later, true});
    expect_ended_within(took, kQuitBound);
    return;
  }
  // The window's program left the session it was started in, its web process with it.
  ASSERT_EQ(moved.size(), 1u) << "the program did not move into a session of its own";
  const pid_t program = moved.front();
  EXPECT_EQ(process_entry(program).value_or(ProcessEntry{}).session, program);
  // Started again from its file, not a copy of the launch (which a library's thread started
  // before main could have left holding a lock): an exec gives the process a vector of its own
  // (the vDSO's place, the random bytes' address), which a fork copies.
  const std::string program_vector = read_file(fs::path("/proc") / std::to_string(program) / "auxv");
  EXPECT_FALSE(program_vector.empty());
  EXPECT_TRUE(program_vector != read_file(fs::path("/proc") / std::to_string(launched) / "auxv"))
      << "the window's program is a fork of the launch, not a new image of the program";
  // Run by the path it was started from: process lists show it as they show a start of that file,
  // not as "exe".
  const fs::path launch_folder = fs::path("/proc") / std::to_string(launched);
  const fs::path program_folder = fs::path("/proc") / std::to_string(program);
  EXPECT_EQ(read_file(program_folder / "comm"), read_file(launch_folder / "comm"));
  EXPECT_EQ(read_file(program_folder / "cmdline"), read_file(launch_folder / "cmdline"));
  EXPECT_TRUE(signal_in_status(program, "SigIgn", c.later));
  EXPECT_FALSE(signal_in_status(program, "SigCgt", c.later));
  EXPECT_TRUE(signal_in_status(program, "SigCgt", SIGTERM));
  const std::vector<pid_t> web = children_running(program, "WebKitWebProcess");
  ASSERT_EQ(web.size(), 1u);

  ASSERT_EQ(::kill(-launched, c.later), 0);
  // The page still answers, through the same web process, and the window never lost it.
  const json settings = session.invoke("get_settings");
  EXPECT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_TRUE(process_runs(launched)) << "the " << strsignal(c.later) << " to its group ended the launch";
  EXPECT_TRUE(process_runs(program)) << "the " << strsignal(c.later) << " to its group ended the program";
  EXPECT_EQ(children_running(program, "WebKitWebProcess"), web) << "the page's web process was replaced";
  EXPECT_EQ(web_process_ends(record), 0u) << "the window's web process ended";

  // A later launch started the same way still finds the instance and hands over to it.
  ChildProcess later({VLM_VELMORA_PATH}, session.environment(), -1, true, c.ignored);
  EXPECT_EQ(later.wait_for_exit(kPageWait), 0) << "the later launch did not hand over";
  EXPECT_TRUE(process_runs(program));

  // The launch's end is timed; the program's web engine, in the program's own session, counts too.
  const auto asked = Clock::now();
  auto took = quit_and_wait(session, Quit{"Sigterm", SIGTERM});
  EXPECT_FALSE(process_runs(program)) << "the program outlived its launch";
  EXPECT_TRUE(wait_for([&] {
    return std::ranges::none_of(running_processes(), [&](const ProcessEntry& p) { return p.session == program; });
  })) << "a process of the program's session outlived it";
  took.process = std::max(took.process, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
  expect_ended_within(took, kQuitBound);
}

INSTANTIATE_TEST_SUITE_P(Starts, QuitStartedWith,
                         ::testing::Values(StartedWith{"UnderNohup", {SIGHUP}, SIGHUP},
                                           StartedWith{"AsABackgroundJob", {SIGINT}, SIGINT},
                                           // Some launchers leave SIGCHLD ignored: the kernel would
                                           // reap the program before the launch read its status.
                                           StartedWith{"UnderNohupWithSigchldIgnored", {SIGHUP, SIGCHLD}, SIGHUP},
                                           // The program handles SIGTERM whatever it inherited, so
                                           // the launch hands it on all the same.
                                           StartedWith{"UnderNohupWithSigtermIgnored", {SIGHUP, SIGTERM}, SIGHUP},
                                           StartedWith{"WithTheDefaultsSighup", {}, SIGHUP},
                                           StartedWith{"WithTheDefaultsSigint", {}, SIGINT}),
                         [](const auto& info) { return info.param.name; });

// Started by a script as a background job (`velmora & wait`): a shell without job control starts
// it with SIGINT ignored, in the shell's own process group, which it does not lead. It leaves that
// session without a process of its own in between, so the Ctrl+C that ends the shell leaves the
// program and its page as they were.
TEST(QuitStartedByAScript, TheCtrlCThatEndsTheShellLeavesTheProgramAndItsPage) {
  vlm::testing::TempDir dir;
  const fs::path record = dir / "web-view.jsonl";
  const fs::path script = dir / "start-in-background";
  write_file(script, "#!/bin/sh\n'" + std::string(VLM_VELMORA_PATH) + "' \"$@\" &\nwait\n");
  fs::permissions(script, fs::perms::owner_all);
  SessionOptions options;
  options.environment = {"VLM_TEST_WEB_VIEW_LOG=" + record.string()};
  DesktopSession session(std::move(options));
  session.start_as(script);
  const pid_t shell = session.program_pid();
  const std::vector<pid_t> started = children_running(shell, fs::path(VLM_VELMORA_PATH).filename());
  ASSERT_EQ(started.size(), 1u);
  const pid_t program = started.front();
  EXPECT_EQ(process_entry(program).value_or(ProcessEntry{}).session, program) << "the program stayed in the shell's session";
  EXPECT_EQ(children_running(program, fs::path(VLM_VELMORA_PATH).filename()), std::vector<pid_t>{})
      << "the program started another of itself";
  const std::vector<pid_t> web = children_running(program, "WebKitWebProcess");
  ASSERT_EQ(web.size(), 1u);

  ASSERT_EQ(::kill(-shell, SIGINT), 0);
  const json settings = session.invoke("get_settings");
  EXPECT_TRUE(settings.contains("ok")) << settings.dump();
  EXPECT_TRUE(process_runs(program)) << "the Ctrl+C ended the program";
  EXPECT_EQ(children_running(program, "WebKitWebProcess"), web) << "the page's web process was replaced";
  EXPECT_EQ(web_process_ends(record), 0u) << "the window's web process ended";

  // No longer the test's child once its shell has gone: ended by its SIGTERM, it goes.
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return !process_runs(program); })) << "SIGTERM did not end the program";
}

// The processes whose environment holds `entry` ("NAME=value"), running or not yet reaped.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  for (const ProcessEntry& p : running_processes()) {
    const std::string environment = read_file(fs::path("/proc") / std::to_string(p.pid) / "environ");
    std::istringstream entries(environment);
    for (std::string e; std::getline(entries, e, '\0');) {
      if (e == entry) found.push_back(p.pid);
    }
  }
  return found;
}

// A launch that leads its process group, started with SIGHUP and SIGTERM ignored, ended in its
// first moments: before its child exists, while that child becomes the program, or before the
// program's own SIGTERM handler is in place. Killed, it leaves nothing of the program behind (the
// child's parent-death signal ends it); sent SIGTERM once its main runs, it ends, and the program
// with it.
struct EarlyEnd {
  std::string name;
  int signal = 0;
  std::chrono::milliseconds after{};  // from the start
  bool once_its_child_runs = false;   // or as soon as the launch's child is seen
};

void PrintTo(const EarlyEnd& c, std::ostream* out) { *out << c.name; }

class QuitRightAfterTheStart : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(QuitRightAfterTheStart, NothingOfAnIgnoringProgramOutlivesItsLaunch) {
  const EarlyEnd& c = GetParam();
  XvfbDisplay x(isolated_environment());
  SessionBus bus(isolated_environment());
  vlm::testing::TempDir folder;
  const std::vector<std::string> env = program_environment(x.display(), bus.address(), folder.path());
  const std::string home_entry = "HOME=" + (folder / "home").string();

  const auto started = Clock::now();
  ChildProcess launch({VLM_VELMORA_PATH}, env, -1, true, {SIGHUP, SIGTERM});
  ASSERT_GT(launch.pid(), 0);
  if (c.once_its_child_runs) {
    ASSERT_TRUE(wait_for([&] {
      return std::ranges::any_of(running_processes(), [&](const ProcessEntry& p) { return p.parent == launch.pid(); });
    })) << "the launch started no child";
  } else {
    // A SIGTERM that comes before main runs is ignored, as in a start of one process with SIGTERM
    // ignored: on a loaded machine the start of a large file can take longer than the moment.
    if (c.signal == SIGTERM) {
      ASSERT_TRUE(wait_for([&] { return signal_in_status(launch.pid(), "SigCgt", SIGTERM); }))
          << "the launch never handled SIGTERM";
    }
    // The moment is what the case tries; nothing is awaited here.
    std::this_thread::sleep_until(started + c.after);
  }
  ASSERT_EQ(::kill(launch.pid(), c.signal), 0);
  const auto asked = Clock::now();
  std::cout << c.name << ": the " << strsignal(c.signal) << " came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(asked - started).count() << " ms after the start\n";
  const int status = launch.wait_for_exit(kQuitBound);
  EXPECT_NE(status, -1) << "the launch still ran " << kQuitBound.count() << " s after the " << strsignal(c.signal);
  if (c.signal == SIGTERM) {
    // Ended by the program's end: by the signal itself before the program's handler was in place,
    // with 0 once it was.
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << "the launch ended with " << status;
  }
  EXPECT_TRUE(wait_for([&] { return processes_with(home_entry).empty(); }, kPageWait))
      << "a process of the program outlived its launch";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::cout << c.name << ": nothing of the program left " << took.count() << " ms after the " << strsignal(c.signal) << "\n";
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer's leak check at a clean exit is no wait of the program's.
  EXPECT_LT(took, kQuitBound) << "the program's processes ended " << took.count() << " ms after the signal";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Starts, QuitRightAfterTheStart,
    ::testing::Values(EarlyEnd{"KilledAfter100Ms", SIGKILL, 100ms}, EarlyEnd{"KilledAfter150Ms", SIGKILL, 150ms},
                      EarlyEnd{"KilledAfter200Ms", SIGKILL, 200ms}, EarlyEnd{"SigtermAfter100Ms", SIGTERM, 100ms},
                      EarlyEnd{"SigtermAfter150Ms", SIGTERM, 150ms}, EarlyEnd{"SigtermAfter200Ms", SIGTERM, 200ms},
                      EarlyEnd{"KilledOnceItsChildRuns", SIGKILL, {}, true},
                      EarlyEnd{"SigtermOnceItsChildRuns", SIGTERM, {}, true}),
    [](const auto& info) { return info.param.name; });

// A launch the test starts itself, from `file`, in a process group of its own with `ignored`
// signals ignored, its standard input /dev/null and its standard error `error_out` when one is
// given, and no other descriptor of the test process. It is held at its exec (traced by the test)
// until the test lets it go on, so that the test can change its file or watch its first steps.
// Killed and reaped however the test ends, once it has not been reaped.
class HeldLaunch {
 public:
  HeldLaunch(const fs::path& file, const std::vector<std::string>& env, const std::vector<int>& ignored,
             int error_out = -1) {
    std::vector<char*> args{const_cast<char*>(file.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0) ::_exit(127);
      ::dup2(null, 0);
      if (error_out >= 0) ::dup2(error_out, 2);
      take_start_descriptors({});
      take_start_signals(ignored);
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "could not start the launch: " << std::strerror(errno);
      return;
    }
    ::setpgid(pid_, pid_);
    int status = 0;
    held_ = ::waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
    if (!held_) ADD_FAILURE() << "the launch was not held at its exec: " << status;
  }
  ~HeldLaunch() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
    }
  }
  HeldLaunch(const HeldLaunch&) = delete;
  HeldLaunch& operator=(const HeldLaunch&) = delete;

  pid_t pid() const { return pid_; }
  // Stopped at its exec: the image of the file has been loaded and nothing of it has run.
  bool held() const { return held_; }
  // Goes on, no longer traced.
  bool go_on() { return ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) == 0; }
  // Its wait status once it has ended within `bound`, reaped.
  std::optional<int> end_within(std::chrono::milliseconds bound) {
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG | __WALL) == pid_; }, bound)) return std::nullopt;
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  bool reaped_ = false;
};

// The launch's program: its child that leads a session of its own, once that has a web process.
std::optional<pid_t> program_of(pid_t launch) {
  std::optional<pid_t> program;
  const bool up = wait_for([&] {
    for (const ProcessEntry& p : running_processes()) {
      if (p.parent == launch && p.session == p.pid) program = p.pid;
    }
    return program.has_value() && !children_running(*program, "WebKitWebProcess").empty();
  });
  return up ? program : std::nullopt;
}

std::string text_of(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return strsignal(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// The program as installed in a folder of the test: a hard link of the build's, or a copy where
// the folder is on another file system (or where `own_copy` asks for a file of its own).
fs::path installed_program(const fs::path& folder, bool own_copy = false) {
  const fs::path installed = folder / fs::path(VLM_VELMORA_PATH).filename();
  std::error_code other_file_system;
  if (!own_copy) fs::create_hard_link(VLM_VELMORA_PATH, installed, other_file_system);
  if (own_copy || other_file_system) fs::copy_file(VLM_VELMORA_PATH, installed);
  return installed;
}

// Under nohup, a launch whose path no longer leads to its file by the time it starts the program
// again (an update renamed a new file over it, or removed it), or that was started through a link
// of another name: the window's program is still the launch's own file, and process lists name it
// as they name the launch, which at its exec is a start of one process through that path. The
// launch is held at its exec while its path changes; beside it, a file under the name the system
// then gives the launch's own ("velmora (deleted)") stands for one that merely looks like it, and
// both stand-ins would record a run.
struct PathSinceTheStart {
  std::string name;
  enum class Change { Replaced, Removed, None } change = Change::None;
  std::string link;  // started through a link of this name, to the installed file
};

void PrintTo(const PathSinceTheStart& c, std::ostream* out) { *out << c.name; }

class QuitStartedUnderNohup : public ::testing::TestWithParam<PathSinceTheStart> {};

TEST_P(QuitStartedUnderNohup, TheWindowsProgramIsTheLaunchsFileNamedAsTheLaunch) {
  const PathSinceTheStart& c = GetParam();
  XvfbDisplay x(isolated_environment());
  SessionBus bus(isolated_environment());
  vlm::testing::TempDir session;
  const std::vector<std::string> env = program_environment(x.display(), bus.address(), session.path());
  const std::string home_entry = "HOME=" + (session / "home").string();
  vlm::testing::TempDir folder;
  const fs::path installed = installed_program(folder.path());
  fs::path started_from = installed;
  if (!c.link.empty()) {
    started_from = folder / c.link;
    fs::create_symlink(installed, started_from);
  }
  struct stat launched_file {};
  ASSERT_EQ(::stat(installed.c_str(), &launched_file), 0);
  const fs::path ran = folder / "another file ran";
  const std::string stand_in = "#!/bin/sh\necho \"$0\" >> '" + ran.string() + "'\n";
  for (const fs::path& other : {folder / "update", fs::path(installed.string() + " (deleted)")}) {
    write_file(other, stand_in);
    fs::permissions(other, fs::perms::owner_all);
  }

  HeldLaunch launch(started_from, env, {SIGHUP});
  ASSERT_TRUE(launch.held());
  const fs::path launch_folder = fs::path("/proc") / std::to_string(launch.pid());
  const std::string launch_name = read_file(launch_folder / "comm");
  const std::string launch_command = read_file(launch_folder / "cmdline");
  ASSERT_FALSE(launch_name.empty());
  if (c.change == PathSinceTheStart::Change::Replaced) fs::rename(folder / "update", installed);
  if (c.change == PathSinceTheStart::Change::Removed) fs::remove(installed);
  ASSERT_TRUE(launch.go_on());

  const std::optional<pid_t> program = program_of(launch.pid());
  EXPECT_TRUE(program.has_value()) << "the launch started no program in a session of its own";
  if (program) {
    const fs::path program_folder = fs::path("/proc") / std::to_string(*program);
    struct stat program_file {};
    EXPECT_EQ(::stat((program_folder / "exe").c_str(), &program_file), 0);
    EXPECT_EQ(program_file.st_dev, launched_file.st_dev);
    EXPECT_EQ(program_file.st_ino, launched_file.st_ino) << "the window's program is not the launch's file";
    EXPECT_EQ(read_file(program_folder / "comm"), launch_name) << "process lists name the window's program apart";
    EXPECT_EQ(read_file(program_folder / "cmdline"), launch_command);
  }
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);

  ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return processes_with(home_entry).empty(); })) << "the program outlived the SIGTERM";
  const std::optional<int> status = launch.end_within(kPageWait);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the launch: " << text_of(status);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, QuitStartedUnderNohup,
    ::testing::Values(PathSinceTheStart{"FromAFileReplacedSinceTheStart", PathSinceTheStart::Change::Replaced},
                      PathSinceTheStart{"FromAFileRemovedSinceTheStart", PathSinceTheStart::Change::Removed},
                      PathSinceTheStart{"ThroughALinkOfAnotherName", PathSinceTheStart::Change::None, "vm"}),
    [](const auto& info) { return info.param.name; });

// The lines a process writes to the pipe `fd` until one holds `text`, for `bound` at most: waits
// on the pipe, never on a clock.
std::optional<std::string> read_until(int fd, const std::string& text, std::chrono::milliseconds bound) {
  std::string got;
  const auto until = Clock::now() + bound;
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A launch under nohup with SIGTERM ignored as well, whose file lost its execute bits since its
// start: its child cannot become the program, so the program runs in the terminal's session, and
// a SIGTERM still ends it, whenever it comes from then on. Started from a copy of the program's
// file, which the test then makes unexecutable.
class QuitWhenTheProgramCannotStartAgain : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = program_environment(x_.display(), bus_.address(), session_.path());
    installed_ = installed_program(folder_.path(), true);
  }

  XvfbDisplay x_{isolated_environment()};
  SessionBus bus_{isolated_environment()};
  vlm::testing::TempDir session_;
  vlm::testing::TempDir folder_;
  std::vector<std::string> env_;
  fs::path installed_;

  // The launch, sent SIGTERM at `asked`, ends within the quit bound, and nothing of the program
  // is left.
  void expect_the_sigterm_ended(HeldLaunch& launch, Clock::time_point asked) {
    const std::optional<int> status = launch.end_within(kQuitBound);
    EXPECT_TRUE(status.has_value()) << "the launch still ran " << kQuitBound.count() << " s after the SIGTERM";
    // By the signal itself before the program's handler was in place, with 0 once it was.
    EXPECT_TRUE(status && ((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) ||
                           (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)))
        << "the launch: " << text_of(status);
    const std::string home_entry = "HOME=" + (session_ / "home").string();
    EXPECT_TRUE(wait_for([&] { return processes_with(home_entry).empty(); }, kQuitBound))
        << "a process of the program outlived the SIGTERM";
    std::cout << "the launch " << text_of(status) << ", nothing of the program left "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
              << " ms after the SIGTERM\n";
  }
};

constexpr char kCouldNotLeaveText[] = "could not leave the terminal's session: Permission denied";

TEST_F(QuitWhenTheProgramCannotStartAgain, ASigtermRightAfterTheLaunchSaysSoEndsIt) {
  int error[2];
  ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
  HeldLaunch launch(installed_, env_, {SIGHUP, SIGTERM}, error[1]);
  ::close(error[1]);
  ASSERT_TRUE(launch.held());
  fs::permissions(installed_, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(launch.go_on());
  const std::optional<std::string> said = read_until(error[0], kCouldNotLeaveText, kPageWait);
  ASSERT_TRUE(said.has_value()) << "the launch never said it stays in the terminal's session";
  ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
  expect_the_sigterm_ended(launch, Clock::now());
  ::close(error[0]);
}

// Whether `pid` waits in a read (the first field of /proc/<pid>/syscall is the call's number).
bool waits_in_read(pid_t pid) {
  const std::string call = read_file(fs::path("/proc") / std::to_string(pid) / "syscall");
  return call.starts_with(std::to_string(SYS_read) + " ");
}

// The launch is held at its fork, before it knows of its child, while the child tries to become
// the program and fails: a SIGTERM that comes before the launch has taken that in still ends it.
TEST_F(QuitWhenTheProgramCannotStartAgain, ASigtermBeforeTheLaunchHasTakenInItsChildsFailureEndsIt) {
  HeldLaunch launch(installed_, env_, {SIGHUP, SIGTERM});
  ASSERT_TRUE(launch.held());
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, launch.pid(), nullptr, PTRACE_O_TRACEFORK), 0);
  fs::permissions(installed_, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::ptrace(PTRACE_CONT, launch.pid(), nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(launch.pid(), &status, __WALL), launch.pid());
  ASSERT_TRUE(WIFSTOPPED(status) && status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8)))
      << "the launch did not stop at its fork: " << status;
  unsigned long child_pid = 0;
  ASSERT_EQ(::ptrace(PTRACE_GETEVENTMSG, launch.pid(), nullptr, &child_pid), 0);
  const auto child = static_cast<pid_t>(child_pid);
  // The child starts traced and stopped; it goes on alone.
  ASSERT_EQ(::waitpid(child, &status, __WALL), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, nullptr), 0);
  // Ended, or waiting to end, once its exec failed; the launch has not yet come back from its fork.
  const auto state_of = [](pid_t pid) { return process_entry(pid).value_or(ProcessEntry{}).state; };
  ASSERT_TRUE(wait_for([&] { return state_of(child) == 'Z' || waits_in_read(child); }))
      << "the launch's child neither ended nor waits: " << state_of(child);
  ASSERT_EQ(::kill(launch.pid(), SIGTERM), 0);
  const auto asked = Clock::now();
  ASSERT_TRUE(launch.go_on());
  expect_the_sigterm_ended(launch, asked);
}

// The inodes of the sockets `pid` holds.
std::vector<std::string> socket_inodes(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(it->path(), gone).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// One stream socket of the machine's Unix sockets, as `ss -xan` lists it
// ("u_str ESTAB <recv-q> <send-q> <local> <inode> <peer> <peer inode>").
struct UnixSocket {
  std::string state;
  long unread = 0;  // received, not yet read by its holder
  long unsent = 0;  // sent, not yet read by its peer (or, waiting to be accepted, by anyone)
  std::string local;
  std::string inode;
  std::string peer_inode;
};

// Far longer than ss takes to list the machine's sockets on a loaded machine.
constexpr auto kListingWait = 30s;

std::vector<UnixSocket> unix_stream_sockets() {
  std::vector<UnixSocket> sockets;
  const ProgramRun listing = run_to_end({"/usr/bin/ss", "-xan"}, isolated_environment(), kListingWait);
  EXPECT_EQ(listing.status, 0) << "ss -xan";
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string netid, peer;
    UnixSocket socket;
    if (!(in >> netid >> socket.state >> socket.unread >> socket.unsent >> socket.local >> socket.inode >> peer >>
          socket.peer_inode) ||
        netid != "u_str") {
      continue;
    }
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

// Whether `pid` holds a Unix socket whose connection the listener has not accepted yet, with bytes
// written to it and unread: a launch whose line waits in the instance's queue.
bool line_waits_unaccepted(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  return std::ranges::any_of(unix_stream_sockets(), [&](const UnixSocket& s) {
    return std::ranges::find(inodes, s.inode) != inodes.end() && s.state == "ESTAB" && s.peer_inode == "0" && s.unsent > 0;
  });
}

// Whether `pid`'s connection to the X server holds bytes it has not read: an event that waits
// for its loop.
bool x_event_waits(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  const auto sockets = unix_stream_sockets();
  return std::ranges::any_of(sockets, [&](const UnixSocket& s) {
    if (std::ranges::find(inodes, s.inode) == inodes.end() || s.unread == 0) return false;
    return std::ranges::any_of(sockets, [&](const UnixSocket& server) {
      return server.inode == s.peer_inode && server.local.find(".X11-unix/X") != std::string::npos;
    });
  });
}

class QuitWithALaunch : public ::testing::TestWithParam<Quit> {};

// A way into the program's end and a later launch's line that the instance finds in the same pass
// of its loop: held stopped, the instance is sent its termination signal or its window's close,
// then the launch connects and sends its line; both wait for it when it goes on. It ends and
// hangs up on the launch rather than answering it, and the launch, told it was ending, waits for
// the lock and carries on as the instance.
TEST_P(QuitWithALaunch, ALaunchThatCameWithTheEndIsHungUpOnAndBecomesTheInstance) {
  vlm::testing::TempDir dir;
  DesktopSession session;
  const pid_t first = session.program_pid();
  const fs::path lock = environment_path(session, "XDG_RUNTIME_DIR") / "com.marrowick.vlm.lock";
  ASSERT_TRUE(holds_lock(first, lock));
  XDisplayUser x(session.display());
  const std::optional<TopLevel> main_window = shown_main_window(x);
  ASSERT_TRUE(main_window.has_value()) << "the window is not shown";

  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(wait_for([&] { return process_entry(first).value_or(ProcessEntry{}).state == 'T'; }));
  if (GetParam().signal != 0) {
    // To its main thread, which runs the loop: the one that takes it as the instance goes on.
    ASSERT_EQ(::syscall(SYS_tgkill, first, first, GetParam().signal), 0);
  } else {
    x.close(*main_window);
    ASSERT_TRUE(wait_for([&] { return x_event_waits(first); })) << "the close did not reach the instance";
  }
  const fs::path errors = dir / "later-launch.err";
  ChildProcess second({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", VLM_VELMORA_PATH, errors.string()}, session.environment(),
                      -1, true);
  const bool line_sent = wait_for([&] { return line_waits_unaccepted(second.pid()); });
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  ASSERT_TRUE(line_sent) << "the later launch's line did not reach the instance's queue";

  bool side_by_side = false;
  const bool became_instance = wait_for([&] {
    const bool instance = holds_lock(second.pid(), lock);
    side_by_side = side_by_side || (instance && process_runs(first));
    return instance;
  });
  const std::string said = read_file(errors);
  EXPECT_TRUE(became_instance) << "the later launch did not become the instance; it said: " << said;
  EXPECT_FALSE(side_by_side) << "the later launch ran as the instance while the first one ran";
  EXPECT_NE(said.find("note: the running instance was ending; this launch carries on as the instance"), std::string::npos)
      << "the later launch was not hung up on; it said: " << said;
  EXPECT_TRUE(session.wait_for_program_end(kPageWait));
  EXPECT_EQ(session.program_exit_status(), 0) << "the first instance did not end as its end should";
  end_later_launch(second);
}

INSTANTIATE_TEST_SUITE_P(Ends, QuitWithALaunch, ::testing::Values(Quit{"Sigterm", SIGTERM}, kCloseTheWindow),
                         [](const auto& info) { return info.param.name; });

// A running import of a large archive: the window closes while the copy runs.
class QuitDuringImport : public ::testing::Test {
 protected:
  void SetUp() override {
    write_large_zip(archive_, kLargeArchiveBytes);
    ASSERT_FALSE(HasFatalFailure());
    scratch_root_ = data_root(session_) / "staging" / "import-scratch";
    send(session_, "plan_import_archive", {{"path", archive_.string()}});
    // The copy is under way once its file grows in a folder of its own.
    ASSERT_TRUE(wait_for([&] {
      std::error_code ec;
      for (fs::directory_iterator it(scratch_root_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path copy = it->path() / archive_.filename();
        if (fs::file_size(copy, ec) > 0 && !ec) {
          copy_ = copy;
          return true;
        }
      }
      return false;
    })) << "the import did not start copying";
  }

  vlm::testing::TempDir dir_;
  fs::path archive_ = dir_ / "large.zip";
  DesktopSession session_;
  fs::path scratch_root_;
  fs::path copy_;
};

TEST_F(QuitDuringImport, TheCopyStopsAndNothingIsWrittenAfterTheDatabaseClosed) {
  const fs::path root = fs::canonical(data_root(session_));
  FolderEvents events({root, copy_.parent_path()});
  ASSERT_TRUE(events.watching());

  const auto took = quit_and_wait(session_, kCloseTheWindow);
  expect_ended_within(took, kQuitBound);

  bool overflowed = false;
  const auto seen = events.take(overflowed);
  ASSERT_FALSE(overflowed);
  const auto closed = std::ranges::find_if(seen, [](const FolderEvents::Event& e) {
    return e.folder == 0 && e.name == "manager.db-wal" && (e.mask & IN_DELETE) != 0;
  });
  ASSERT_NE(closed, seen.end()) << "manager.db was not closed";
  EXPECT_TRUE(std::none_of(closed, seen.end(), [&](const FolderEvents::Event& e) {
    return e.folder == 1 && e.name == copy_.filename() && (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
  })) << "the copy was written after manager.db closed";
  // The stopped copy stays as a cancelled import leaves it; no transaction was planned for it.
  std::error_code ec;
  EXPECT_LT(fs::file_size(copy_, ec), kLargeArchiveBytes);
  EXPECT_EQ(query_text(root / "manager.db", "SELECT count(*) FROM file_transactions"), "0");
}

TEST_F(QuitDuringImport, ALaterLaunchWaitsForTheEndingInstanceThenRunsAsTheInstance) {
  // An HTTP server that never answers the end of its session holds the ending for its second.
  vlm::testing::HttpFixture web({"--mute-delete"});
  connect(session_, http_server("web", web.url()));
  ASSERT_FALSE(HasFatalFailure());
  const pid_t first = session_.program_pid();
  const fs::path lock = environment_path(session_, "XDG_RUNTIME_DIR") / "com.marrowick.vlm.lock";
  ASSERT_TRUE(holds_lock(first, lock));

  XDisplayUser x(session_.display());
  for (const auto& w : x.shown_windows()) {
    if (w.type == "_NET_WM_WINDOW_TYPE_NORMAL" && w.title == "Velmora") x.close(w);
  }
  // The later launch's standard error goes to a file; exec keeps its process for the lock's check.
  const fs::path errors = dir_ / "later-launch.err";
  ChildProcess second({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", VLM_VELMORA_PATH, errors.string()}, session_.environment(),
                      -1, true);
  ASSERT_TRUE(process_runs(first)) << "the first instance ended before the later launch; nothing was shown";

  // Until the later launch holds the single-instance lock, as the instance: never while the first
  // instance runs. Each pass reads the later launch first: the first instance, which never runs
  // again once it has stopped, was still running when the later launch was seen if it runs after.
  bool side_by_side = false;
  bool first_ran_on = false;
  const bool became_instance = wait_for([&] {
    const bool instance = holds_lock(second.pid(), lock);
    const bool second_runs = process_runs(second.pid());
    const bool first_runs = process_runs(first);
    side_by_side = side_by_side || (instance && first_runs);
    first_ran_on = first_ran_on || (second_runs && first_runs);
    return instance;
  });
  EXPECT_TRUE(first_ran_on) << "the later launch did not meet the ending instance";
  EXPECT_FALSE(side_by_side) << "the later launch ran as the instance while the first one ran";
  EXPECT_TRUE(became_instance) << "the later launch did not become the instance";
  EXPECT_FALSE(process_runs(first));
  // It was hung up on by the ending instance, and said so once it held the lock.
  const std::string said_text = read_file(errors);
  EXPECT_NE(said_text.find("note: the running instance was ending; this launch carries on as the instance"),
            std::string::npos)
      << "the later launch was not hung up on; it said: " << said_text;
  // The new instance goes on to open the data root.
  const fs::path manager_db = fs::canonical(data_root(session_)) / "manager.db";
  EXPECT_TRUE(wait_for([&] {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(second.pid()) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code gone;
      if (fs::read_symlink(it->path(), gone) == manager_db) return true;
    }
    return false;
  })) << "the new instance did not open manager.db";
  // Ended as a user ends it, through its whole end.
  end_later_launch(second);
}

// `size` bytes that differ from one `seed` to the next all through.
std::string patterned_bytes(std::uint64_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return bytes;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A game and a transaction that copies many files into its folder, one of them a file that
// replaces one of the game's own, applying when the window closes: the stop lands inside that
// file's copy, where the test build holds the copy once its payload file is made.
TEST(QuitDuringApply, TheTransactionIsLeftAsAKillLeavesItAndTheNextStartRollsItBack) {
  vlm::testing::TempDir games;
  const fs::path game_root = games / "Quiet Harbor";
  write_file(game_root / "harbor.exe", "MZ");
  const fs::path replaced = game_root / "Mods" / "harbor.pak";
  const std::string original = patterned_bytes(kReplacedFileBytes, 'o');
  write_file(replaced, original);
  const std::string payload_name = std::to_string(kFilesBeforeTheLargeOne) + "-payload";
  SessionOptions options;
  options.environment = {"VLM_TEST_HOLD_NEW_FILE=" + payload_name};
  DesktopSession session(std::move(options));
  const json game = ok_of(session.invoke("register_game", {{"directory", game_root.string()}}));
  ASSERT_TRUE(game.contains("id")) << game.dump();

  const fs::path root = fs::canonical(data_root(session));
  const fs::path source = root / "staging" / "many";
  json operations = json::array();
  for (int i = 0; i < kTransactionFiles; ++i) {
    if (i == kFilesBeforeTheLargeOne) {
      write_file(source / replaced.filename(), patterned_bytes(kReplacedFileBytes, 'n'));
      operations.push_back({{"op", "copy"}, {"src", (source / replaced.filename()).string()}, {"dst", replaced.string()}});
    }
    const std::string name = "file" + std::to_string(i) + ".txt";
    write_file(source / name, "content " + std::to_string(i));
    operations.push_back({{"op", "copy"}, {"src", (source / name).string()}, {"dst", (game_root / "Mods" / name).string()}});
  }
  const json plan = ok_of(session.invoke("plan_file_ops", {{"operations", operations}, {"summary", "many"}}));
  const std::string id = plan.value("id", "");
  ASSERT_FALSE(id.empty()) << plan.dump();
  // The replacing file's copy goes to a payload of its entry in the transaction's retained folder.
  const fs::path payload = game_root / ".vlm-retained" / id / payload_name;
  send(session, "apply_plan", {{"planId", id}});
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return query_text(root / "manager.db", "SELECT status FROM file_transactions WHERE id='" + id + "'") == "applying" &&
           fs::exists(payload, ec);
  })) << "the replacing file's copy did not get under way";

  const auto took = quit_and_wait(session, kCloseTheWindow);
  expect_ended_within(took, kQuitBound);
  // Left as a kill leaves it: applying, the replacing file's copy cut short, no file after it copied.
  EXPECT_EQ(query_text(root / "manager.db", "SELECT status FROM file_transactions WHERE id='" + id + "'"), "applying");
  std::error_code ec;
  EXPECT_LT(fs::file_size(payload, ec), kReplacedFileBytes) << "the stop did not land inside the replacing file's copy";
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(game_root / "Mods" / ("file" + std::to_string(kFilesBeforeTheLargeOne) + ".txt"), ec));

  session.restart();
  const json bootstrap = ok_of(session.invoke("get_bootstrap_state"));
  EXPECT_EQ(bootstrap["recoveredTransactions"], json::array({id})) << bootstrap.dump();
  EXPECT_EQ(query_text(root / "manager.db", "SELECT status FROM file_transactions WHERE id='" + id + "'"), "rolled_back");
  // The game's folder as it was before the apply; what the apply had copied in is kept in the
  // transaction's retained folder, one undone entry each, as every roll-back keeps it, beside the
  // payload of the copy the stop cut short, as a kill there leaves it.
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(game_root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vlm-retained") {
      it.disable_recursion_pending();
      continue;
    }
    left.push_back(fs::relative(it->path(), game_root));
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Mods", "Mods/harbor.pak", "harbor.exe"}));
  // The game's own file has its bytes as before the apply.
  EXPECT_TRUE(read_whole(replaced) == original) << "the replaced file is not the game's own after the recovery";
  std::size_t undone = 0;
  std::size_t cut_short = 0;
  for (const auto& entry : fs::directory_iterator(game_root / ".vlm-retained" / id)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-undone")) {
      ++undone;
    } else {
      EXPECT_TRUE(name.ends_with("-payload")) << entry.path();
      ++cut_short;
    }
  }
  EXPECT_EQ(undone, static_cast<std::size_t>(kFilesBeforeTheLargeOne));
  EXPECT_EQ(cut_short, 1u);
}

}  // namespace
}  // namespace vlm::e2e
