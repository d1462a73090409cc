// What the program's everyday roads cost as a setup grows, through its own commands on a real
// start-up: the 1st, 1,000th and 2,000th of a run of small mods installed one after another
// (plan_install, then apply_plan), whether a read (list_games, get_game, list_installs) takes the
// database's write lock or commits anything, and a first start's synchronous writes and time with
// every sync slowed by a preloaded shim (as on a memory card or a spinning disk), beside a later
// start with nothing to migrate. Each figure is printed beside its goal. Run by hand:
//   command_costs_bench [work folder (default: a new folder in the system temp folder)]
//                       [number of installs (default 2000)] [delay of one sync in ms (default 15)]
#include <dlfcn.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "bench_game.hpp"
#include "floor.hpp"
#include "shell/app.hpp"

// Read by measure_start, which hands a copy of it to its child with two variables added. What
// isolate_home sets with setenv shows up here too, so the child gets the same private folders.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// 2,000 is also the smallest count at which bench_installs prints both of its later rows, since it
// skips a row whose install was not reached.
constexpr int kDefaultInstalls = 2000;
constexpr int kDefaultSyncDelayMs = 15;
// The cost of one install is the mean of this many installs around it: one alone is noise.
constexpr int kWindow = 50;
constexpr double kInstallGrowthGoal = 1.2;
// A limit on the number of syncs, not on time: the time also depends on the delay chosen on the
// command line.
constexpr long kFirstStartSyncGoal = 15;
// A read that has not answered this long after a second connection took the write lock waits for it.
constexpr std::chrono::seconds kLockProbe{2};
constexpr int kReadsPerCommand = 3;

// The program without a window: managed state, its folders, events dropped.
class BenchApp final : public vlm::shell::App {
 public:
  explicit BenchApp(fs::path app_data) : App(std::make_unique<vlm::shell::ManagedState>()), app_data_(std::move(app_data)) {}
  // Done in this body because context_ and app_data_ still exist here and virtual calls still
  // reach BenchApp. By the time the base destructor runs, both are gone.
  ~BenchApp() override { state_->release_all(); }
  const vlm::shell::Context& context() const override { return context_; }
  vlm::shell::Window* get_window(std::string_view) override { return nullptr; }
  std::vector<vlm::shell::Window*> windows() override { return {}; }
  // There is no event loop to post to, so the function runs at once on whichever thread asked and
  // has finished when this returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void emit(std::string, std::string) override {}
  void emit_to(std::string, std::string, std::string) override {}
  void exit(int) override {}
  void restart() override {}
  fs::path app_data_dir() const override { return app_data_; }
  // The parent of the application folder, so for `work/app` this is the work folder itself.
  fs::path resource_dir() const override { return app_data_.parent_path(); }
  int run(vlm::shell::RunEventHandler) override { return 0; }

 private:
  vlm::shell::Context context_;
  fs::path app_data_;
};

// One command's answer, waited for as an event.
class Reply {
 public:
  // The sink holds its own reference to the shared state, not to the Reply. An answer that arrives
  // after the caller has given up and destroyed its Reply still has a live mutex and slot to write
  // to.
  vlm::app::ReplySink sink() {
    return [state = state_](bool ok, std::string text) {
      std::lock_guard lock(state->mutex);
      state->answer = std::make_pair(ok, std::move(text));
      state->changed.notify_all();
    };
  }
  // The answer, or nothing when it has not come within `limit`.
  std::optional<std::pair<bool, std::string>> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // The predicate covers an answer that came before the wait began, as well as wake-ups without
    // one. The answer is copied out and stays in place, so after a timeout the same Reply can be
    // waited on again, as bench_reads does.
    state_->changed.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<bool, std::string>> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Returns once the command is handed over, without waiting for its answer; the answer arrives
// through `reply`. An unknown command name throws here and so never looks like a slow one.
void send(BenchApp& app, const std::string& command, const json& args, Reply& reply) {
  vlm::shell::CommandRequest request;
  request.command = command;
  request.args_json = args.dump();
  request.window_label = "main";
  if (!vlm::app::dispatch_command(app, std::move(request), reply.sink())) {
    throw std::runtime_error(command + " is no command");
  }
}

// The blocking form of send. The text of a reply is JSON when its flag is true and is used as the
// error message when it is false, so the flag is tested before parsing.
json call(BenchApp& app, const std::string& command, const json& args) {
  Reply reply;
  send(app, command, args, reply);
  auto answer = reply.wait(std::chrono::minutes(10));
  if (!answer) throw std::runtime_error(command + " did not answer");
  if (!answer->first) throw std::runtime_error(command + ": " + answer->second);
  return json::parse(answer->second);
}

void isolate_home(const fs::path& work) {
  // This must run before any start-up, in this process or in a child, because the folders are
  // taken from the environment. XDG_DOWNLOAD_DIR is unset so that a value from the caller's
  // session does not lead outside the work folder.
  for (const auto* name : {"home", "data_home"}) fs::create_directories(work / name);
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (work / "data_home").c_str(), 1);
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

// ---- the first start ----------------------------------------------------------------------------

struct SyncCounts {
  // The shim returns this struct by value through a function pointer found by name, so the
  // compiler cannot compare the two declarations. Field types and order must stay the same as in
  // the shim.
  long total;
  long datasyncs;
  long main_thread;
  long log_file;
};

// In the child, with the shim preloaded: one start-up in `app_folder`, its time and its syncs.
int start_once(const fs::path& app_folder) {
  // The symbol is looked up at run time because the shim is not linked in; it is there when
  // LD_PRELOAD named it at process start. Without it there is nothing to count, and the child
  // exits with 2.
  auto* counts = reinterpret_cast<SyncCounts (*)()>(::dlsym(RTLD_DEFAULT, "vlm_bench_sync_counts"));
  if (counts == nullptr) {
    std::fprintf(stderr, "the sync shim is not preloaded\n");
    return 2;
  }
  BenchApp app(app_folder);
  // The counters run for the whole process, so the figures are differences between two snapshots.
  // Syncs made while BenchApp was constructed, or after setup_app returned, stay out of them.
  const SyncCounts before = counts();
  const auto start = Clock::now();
  auto ready = vlm::app::setup_app(app);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const SyncCounts after = counts();
  if (!ready) {
    std::fprintf(stderr, "start-up failed: %s\n", ready.error().display().c_str());
    return 1;
  }
  // measure_start parses this line with sscanf: five numbers in this order, at the very start of
  // standard output. Text printed to standard output before it would make the parse fail, so
  // messages go to stderr.
  std::printf("%.3f %ld %ld %ld %ld\n", seconds, after.total - before.total, after.datasyncs - before.datasyncs,
              after.main_thread - before.main_thread, after.log_file - before.log_file);
  // Standard output is a pipe here and therefore buffered, and _exit does not flush stdio. Without
  // this call the parent would read nothing.
  std::fflush(stdout);
  // What the program does on its way out is not part of its start.
  ::_exit(0);
}

struct StartFigures {
  double seconds = 0;
  SyncCounts syncs{};
};

// Runs this same program again as a child, since a preload takes effect only when a process
// starts. `self` is used as a path as it stands: posix_spawn does not search PATH.
StartFigures measure_start(const char* self, const fs::path& app_folder, int delay_ms) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string("LD_PRELOAD=") + VLM_BENCH_SLOW_SYNC);
  env_text.push_back(fmt::format("VLM_BENCH_SYNC_DELAY_MS={}", delay_ms));
  // These pointers refer to the strings inside env_text, so nothing may be added to env_text from
  // here on: a reallocation could leave them dangling. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = self;
  std::string mode = "--start-once";
  std::string folder = app_folder.native();
  std::vector<char*> argv{program.data(), mode.data(), folder.data(), nullptr};
  // The child's standard output becomes the write end of the pipe. Its stderr is left alone, so
  // its error messages appear directly on this program's stderr.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's copy of the write end is closed by now. If it stayed open, the read loop below
  // would never see the end of the output, even after the child had exited.
  if (spawned != 0) throw std::runtime_error("the start-up child did not start");
  std::string printed;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Output is read to its end before the child is waited for, so a child that prints much cannot
  // block on a full pipe. This test catches a signal as well as the exit codes 1 and 2 of
  // start_once.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the start-up child failed");
  StartFigures figures;
  if (std::sscanf(printed.c_str(), "%lf %ld %ld %ld %ld", &figures.seconds, &figures.syncs.total, &figures.syncs.datasyncs,
                  &figures.syncs.main_thread, &figures.syncs.log_file) != 5) {
    throw std::runtime_error("the start-up child printed " + printed);
  }
  return figures;
}

void print_start(std::string_view name, const StartFigures& start, std::string_view goal) {
  std::printf("  %-26s %7.3f s | %4ld syncs (%ld fdatasync, %ld on the main thread, %ld to manager.db's log) | goal %s\n",
              std::string(name).c_str(), start.seconds, start.syncs.total, start.syncs.datasyncs, start.syncs.main_thread,
              start.syncs.log_file, std::string(goal).c_str());
}

void bench_first_start(const char* self, const fs::path& work, int delay_ms) {
  const fs::path app_folder = work / "start" / "app";
  fs::create_directories(app_folder);
  std::printf("start-up, every sync slowed by %d ms:\n", delay_ms);
  // Both starts use the same folder, and their order is what tells them apart: the first finds it
  // empty, the second finds what the first left there.
  const StartFigures first = measure_start(self, app_folder, delay_ms);
  print_start("first start", first, fmt::format("<= {} syncs", kFirstStartSyncGoal));
  const StartFigures later = measure_start(self, app_folder, delay_ms);
  print_start("later start", later, "no more than the first");
  std::printf("  first start within %ld syncs: %s\n", kFirstStartSyncGoal,
              first.syncs.total <= kFirstStartSyncGoal ? "yes" : "NO");
}

// ---- installs and reads -------------------------------------------------------------------------

double mean_ms(const std::vector<double>& seconds, std::size_t from, std::size_t count) {
  // Takes seconds and gives milliseconds. `from` is clamped first so that the subtraction below
  // cannot wrap around. With 30 times, a request for 50 from 0 averages those 30; a range that is
  // empty after clamping gives 0 instead of a division by zero.
  from = std::min(from, seconds.size());
  count = std::min(count, seconds.size() - from);
  if (count == 0) return 0;
  return std::accumulate(seconds.begin() + static_cast<std::ptrdiff_t>(from),
                         seconds.begin() + static_cast<std::ptrdiff_t>(from + count), 0.0) /
         static_cast<double>(count) * 1000.0;
}

void bench_installs(BenchApp& app, const fs::path& work, int installs) {
  auto* state = app.try_state<vlm::app::AppState>();
  const fs::path game = work / "game";
  fs::create_directories(game);
  std::ofstream(game / "Game.exe") << "MZ bench";
  {
    // The guard lives in a block of its own so that the database lock is released before the
    // commands below need it. The adapter row goes in first, as the game row names it by slug and
    // version.
    auto guard = state->db.lock();
    auto plugin = guard->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
        "VALUES ('bench-game','Bench Game Adapter','Bench Game','1.0.0','external','/p',?1,'t','t')",
        {std::string(vlm::bench::kBenchGameAdapter)});
    auto registered = guard->execute(
        "INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,adapter_version,created_at,updated_at) "
        "VALUES ('bench','Bench Game','bench-game',?1,'windows','bench-game','1.0.0','t','t')",
        {game.native()});
    if (!plugin || !registered) throw std::runtime_error("the bench game could not be registered");
  }
  std::printf("packing %d small mods with 7zz...\n", installs);
  const fs::path downloads = state->roots.downloads_dir();
  fs::create_directories(downloads);
  std::vector<fs::path> archives;
  for (int i = 0; i < installs; ++i) {
    // Folder names and file contents both carry the index, so no two mods bring the same path or
    // the same bytes. All archives are packed before the first timing, which keeps 7zz's work out
    // of the figures.
    const fs::path tree = work / "trees" / fmt::format("mod{:05}", i);
    fs::create_directories(tree / "Data" / fmt::format("mod{:05}", i));
    std::ofstream(tree / "Data" / fmt::format("mod{:05}", i) / "plugin.esp") << "plugin " << i;
    std::ofstream(tree / "Data" / fmt::format("mod{:05}", i) / "readme.txt") << "readme " << i;
    archives.push_back(downloads / fmt::format("mod{:05}.7z", i));
    vlm::bench::time_run({"7zz", "a", "-t7z", archives.back().native(), "."}, tree);
  }

  std::vector<double> seconds;
  std::vector<double> cpu;
  // Room is reserved up front because `seconds` grows before the closing CPU reading is taken; a
  // reallocation there would be counted as part of an install.
  seconds.reserve(archives.size());
  cpu.reserve(archives.size());
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const json request{{"gameId", "bench"},
                       {"artifactPath", archives[i].native()},
                       {"filename", archives[i].filename().native()},
                       {"name", fmt::format("Bench Mod {}", i)},
                       {"modType", "data"}};
    const auto start = Clock::now();
    const auto cpu_start = vlm::bench::cpu_seconds();
    // One sample covers both commands, including dispatch and waiting. `call` blocks until the
    // answer is in, so installs never overlap and number i meets a setup that already holds i
    // mods.
    const json plan = call(app, "plan_install", json{{"request", request}});
    call(app, "apply_plan", json{{"planId", plan["plan"]["id"]}});
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    const auto cpu_end = vlm::bench::cpu_seconds();
    cpu.push_back(cpu_end.user + cpu_end.system - cpu_start.user - cpu_start.system);
  }
  const std::size_t n = seconds.size();
  std::printf("installs, plan_install + apply_plan of one small mod each (%zu in a row):\n", n);
  std::printf("  mean of each tenth, in order (ms):");
  // With 2,000 installs, tenth 3 covers indexes 600 to 799. With 2,005, each tenth still has 200
  // and the last one starts at 1804, so index 2004 is left out. Fewer than 10 installs print
  // zeros.
  for (std::size_t tenth = 0; tenth < 10; ++tenth) std::printf(" %.1f", mean_ms(seconds, tenth * n / 10, n / 10));
  std::printf("\n");
  std::printf("  CPU time of each tenth (ms):       ");
  for (std::size_t tenth = 0; tenth < 10; ++tenth) std::printf(" %.1f", mean_ms(cpu, tenth * n / 10, n / 10));
  std::printf("\n");
  const double first = mean_ms(seconds, 0, kWindow);
  const double first_cpu = mean_ms(cpu, 0, kWindow);
  std::printf("  %-26s %7.1f ms, CPU %5.1f ms (mean of installs 1-%d)\n", "1st install", first, first_cpu, kWindow);
  for (const std::size_t at : {std::size_t{1000}, std::size_t{2000}}) {
    if (at > n) continue;
    // For the 1,000th install `from` is 950, so the mean covers installs 951 to 1,000 and ends at
    // the named one. The ratios compare it with the mean of the first 50.
    const std::size_t from = at - std::min<std::size_t>(at, kWindow);
    const double cost = mean_ms(seconds, from, kWindow);
    const double cost_cpu = mean_ms(cpu, from, kWindow);
    std::printf("  %-26s %7.1f ms, CPU %5.1f ms (mean of installs %zu-%zu) | %.2fx the 1st, CPU %.2fx | goal <= %.1fx\n",
                fmt::format("{}th install", at).c_str(), cost, cost_cpu, from + 1, at, cost / first, cost_cpu / first_cpu,
                kInstallGrowthGoal);
  }
  // The verdict rests on wall time alone. With 50 installs or fewer this window is the same as the
  // first one, so the ratio is 1.
  const double last = mean_ms(seconds, n - std::min<std::size_t>(n, kWindow), kWindow);
  std::printf("  the last within %.1fx of the first: %s (%.2fx)\n", kInstallGrowthGoal,
              last <= kInstallGrowthGoal * first ? "yes" : "NO", last / first);
}

std::int64_t data_version(sqlite3* watcher) {
  // SQLite changes this value for a connection when another connection commits, not for its own
  // commits. The watcher's own COMMIT in bench_reads therefore does not count as one made by a
  // read.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(watcher, "PRAGMA data_version", -1, &stmt, nullptr);
  std::int64_t version = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

void exec(sqlite3* conn, const char* sql) {
  if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(conn));
  }
}

// Each read runs while a second connection holds the write lock: one that answers meanwhile took
// none. The second connection's data version tells whether the read committed anything.
void bench_reads(BenchApp& app) {
  auto* state = app.try_state<vlm::app::AppState>();
  const fs::path db_file = state->roots.data_root / "manager.db";
  sqlite3* watcher = nullptr;
  // Opened without the create flag, so a wrong path is an error and not a new empty database.
  if (sqlite3_open_v2(db_file.c_str(), &watcher, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("the second connection did not open");
  }
  // If the program is writing at that moment, BEGIN IMMEDIATE waits up to ten seconds for the lock
  // and does not fail at once.
  sqlite3_busy_timeout(watcher, 10000);
  // The id `bench` is the game that bench_installs registers, so that function has to run first.
  const std::vector<std::pair<std::string, json>> reads = {
      {"list_games", json::object()}, {"get_game", json{{"id", "bench"}}}, {"list_installs", json{{"gameId", "bench"}}}};
  std::printf("reads, each while a second connection holds the write lock (%d calls of each):\n", kReadsPerCommand);
  int all_locked = 0;
  int all_commits = 0;
  for (const auto& [command, args] : reads) {
    int locked = 0;
    int commits = 0;
    double slowest = 0;
    for (int i = 0; i < kReadsPerCommand; ++i) {
      const std::int64_t before = data_version(watcher);
      // IMMEDIATE takes the write lock right here; a plain BEGIN would put it off until the first
      // write and the read would meet no lock.
      exec(watcher, "BEGIN IMMEDIATE");
      Reply reply;
      const auto start = Clock::now();
      send(app, command, args, reply);
      auto answer = reply.wait(kLockProbe);
      if (!answer) ++locked;
      exec(watcher, "COMMIT");
      // The COMMIT has to come before this second wait, since a read that is blocked on the lock
      // cannot answer while the watcher holds it. Such a read is still timed from its start, so
      // its figure includes the two seconds of kLockProbe.
      if (!answer) answer = reply.wait(std::chrono::minutes(1));
      if (!answer || !answer->first) throw std::runtime_error(command + " failed");
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
      if (data_version(watcher) != before) ++commits;
    }
    std::printf("  %-26s %d of %d waited for the write lock, %d of %d committed | slowest %.1f ms | goal 0 and 0\n",
                command.c_str(), locked, kReadsPerCommand, commits, kReadsPerCommand, slowest * 1000);
    all_locked += locked;
    all_commits += commits;
  }
  std::printf("  no write lock taken and nothing committed by a read: %s\n",
              all_locked == 0 && all_commits == 0 ? "yes" : "NO");
  sqlite3_close(watcher);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before anything else, because the ordinary reading of the arguments would take
  // `--start-once` for the work folder.
  if (argc == 3 && std::string_view(argv[1]) == "--start-once") return start_once(argv[2]);
  try {
    // A folder of its own inside the one given, removed again at the end.
    const fs::path work = (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) /
                          fmt::format("vlm-command-costs-{}", ::getpid());
    const int installs = argc > 2 ? std::stoi(argv[2]) : kDefaultInstalls;
    const int delay_ms = argc > 3 ? std::stoi(argv[3]) : kDefaultSyncDelayMs;
    fs::create_directories(work);
    isolate_home(work);
    bench_first_start(argv[0], work, delay_ms);

    // A different folder from the one used for the start-up figures, so the installs begin with an
    // empty setup. The shim is not preloaded by this program here, so it adds no delay to these
    // syncs.
    BenchApp app(work / "app");
    if (auto ready = vlm::app::setup_app(app); !ready) throw std::runtime_error(ready.error().display());
    auto runtime = std::make_shared<vlm::app::AsyncRuntime>(1);
    app.state().manage(vlm::app::CommandRuntime{runtime});
    bench_installs(app, work, installs);
    bench_reads(app);
    runtime->shutdown();
    fs::remove_all(work);
  } catch (const std::exception& e) {
    // An exception skips the removal above, so the work folder stays on disk after a failed run.
    std::fprintf(stderr, "command_costs_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
