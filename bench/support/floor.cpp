/*
 * Times raw disk, memory and process costs on the running machine, so that a benchmark can set its
 * own phases against them. The disk probes build scratch data inside the caller's work folder,
 * time only the repeated step with one steady clock, and delete the scratch data once the clock
 * has stopped. Process figures come from the kernel, through /proc and getrusage, and outside
 * commands are spawned and waited for. Failures of a probe or command throw, while refused cache
 * drops and peak resets are reported as false.
 */
#include "floor.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace vlm::bench {

namespace {

namespace fs = std::filesystem;

constexpr int kWarmupCommits = 20;
// The WAL is first grown to this size and checkpointed, so that the measured commits overwrite
// it in place as a long-running database does, rather than growing the file with every commit.
constexpr std::size_t kWalPrefillBytes = 4u << 20;
constexpr std::string_view kScratchName = "wal-commit-floor.sqlite";
// The row each measured commit writes: about what one journal step writes.
constexpr std::size_t kRowBytes = 512;
constexpr std::string_view kClearPeakRss = "5";
constexpr std::string_view kPeakRssField = "VmHWM:";
constexpr std::size_t kKiB = 1024;
constexpr std::string_view kDropCachesFile = "/proc/sys/vm/drop_caches";
// Page cache, dentries and inodes; only clean ones go, after the sync.
constexpr std::string_view kDropCleanCaches = "3";
constexpr std::size_t kWarmReadBytes = 1u << 20;
constexpr std::string_view kFlushScratchName = "file-flush-floor";

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Runs SQL that returns no rows of interest. SQLite allocates the error message, so it is copied
// and freed before the throw.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "sqlite error";
    sqlite3_free(message);
    throw std::runtime_error(fmt::format("wal floor: {}: {}", sql, text));
  }
}

}  // namespace

double now_seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The time covers create, write, fsync and close of each file; building the body and removing the
// folder stay outside it. `files` must be positive, as it divides the total.
double new_file_flush_seconds(const fs::path& work_folder, std::size_t bytes, int files) {
  const fs::path folder = work_folder / kFlushScratchName;
  fs::create_directories(folder);
  const std::string body(bytes, 'z');
  const double start = now_seconds();
  for (int i = 0; i < files; ++i) {
    const fs::path file = folder / fmt::format("f{}", i);
    // O_EXCL refuses a file that already exists, so every flush measured is that of a new file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("file flush floor: cannot create " + file.string());
    // A short write counts as a failure and skips the fsync. The result is kept in `ok` so that
    // the descriptor is closed before the throw.
    const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("file flush floor: cannot write " + file.string());
  }
  const double seconds = (now_seconds() - start) / files;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return seconds;
}

bool settle_disk(const std::vector<fs::path>& keep_warm) {
  ::sync();
  bool dropped = false;
  if (std::ofstream caches{std::string(kDropCachesFile)}) {
    caches << kDropCleanCaches;
    // Pushes the buffered text to the kernel now, so that a refused write shows in the stream
    // state read next.
    caches.flush();
    dropped = static_cast<bool>(caches);
  }
  std::vector<char> buffer(kWarmReadBytes);
  std::error_code ec;
  for (const auto& root : keep_warm) {
    const auto read_whole = [&](const fs::path& file) {
      std::ifstream in(file, std::ios::binary);
      // The last, partial read ends the loop but has already pulled its bytes in: a file of 2.5
      // MiB takes two full reads and one of half a buffer.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    };
    if (fs::is_regular_file(root, ec)) {
      read_whole(root);
      continue;
    }
    // A root that is missing or unreadable sets `ec` and is passed over without an error; warming
    // is best effort.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) read_whole(it->path());
    }
  }
  return dropped;
}

CommitLatency::CommitLatency(fs::path work_folder)
    : work_folder_(std::move(work_folder)), before_(wal_commit_seconds(work_folder_)) {}

// Until this runs `after_` is 0 and the mean is half of the first figure. With 0.20 ms before and
// 0.22 ms after, the mean is 0.21 ms.
void CommitLatency::finish() { after_ = wal_commit_seconds(work_folder_); }

std::string CommitLatency::describe() const {
  return fmt::format("{:.2f} ms ({:.2f} ms before, {:.2f} ms after the phases)", mean_seconds() * 1e3, before_ * 1e3,
                     after_ * 1e3);
}

double wal_commit_seconds(const fs::path& work_folder, int commits) {
  const fs::path file = work_folder / kScratchName;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before `rc` is checked, because SQLite usually hands out a handle even when
  // opening fails, and that handle must be closed too.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("wal floor: cannot open the scratch database");
  exec(db.get(), "PRAGMA journal_mode=WAL");
  exec(db.get(), "PRAGMA synchronous=FULL");
  exec(db.get(), "CREATE TABLE IF NOT EXISTS steps (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "INSERT INTO steps (body) VALUES (?1)", -1, &raw_stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error("wal floor: cannot prepare the insert");
  }
  // Declared after `db`, so that when an exception unwinds, the statement is finalized before its
  // connection closes.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw_stmt, &sqlite3_finalize);
  const std::string body(kRowBytes, 'x');
  const auto commit_one = [&] {
    exec(db.get(), "BEGIN");
    // SQLITE_STATIC makes SQLite use the text without copying it, so `body` must outlive every
    // step.
    sqlite3_bind_text(insert.get(), 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error("wal floor: insert failed");
    // A stepped statement refuses new bindings until it is reset, so the next commit depends on
    // this.
    sqlite3_reset(insert.get());
    exec(db.get(), "COMMIT");
  };
  {
    const std::string fill(kWalPrefillBytes, 'y');
    exec(db.get(), "BEGIN");
    sqlite3_bind_text(insert.get(), 1, fill.data(), static_cast<int>(fill.size()), SQLITE_STATIC);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error("wal floor: insert failed");
    sqlite3_reset(insert.get());
    exec(db.get(), "COMMIT");
    // RESTART also makes the next writer begin again at the start of the WAL, whose file keeps its
    // size.
    exec(db.get(), "PRAGMA wal_checkpoint(RESTART)");
  }
  for (int i = 0; i < kWarmupCommits; ++i) commit_one();
  const double start = now_seconds();
  for (int i = 0; i < commits; ++i) commit_one();
  const double seconds = (now_seconds() - start) / commits;
  // Statement first, then connection, and both before the files are removed. Closing may already
  // delete the WAL files, so errors from the removal are ignored.
  insert.reset();
  db.reset();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.native() + suffix), ec);
  return seconds;
}

CpuSeconds cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // 1 s and 250000 us become 1.25. RUSAGE_SELF covers all threads of this process but not the
  // commands it spawns.
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return CpuSeconds{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

bool reset_peak_rss() {
  // What earlier phases freed goes back to the system first, so that a phase's peak is its own
  // and not the heap an earlier one left behind.
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << kClearPeakRss;
  clear.flush();
  return static_cast<bool>(clear);
}

std::size_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB: for "VmHWM: 2048 kB" stoull skips the blanks, stops at the
    // unit, and the result is 2048 * 1024 = 2097152 bytes.
    if (line.starts_with(kPeakRssField)) return std::stoull(line.substr(kPeakRssField.size())) * kKiB;
  }
  // Zero means that the field was not found, not that no memory was used.
  return 0;
}

double time_run(std::vector<std::string> args, const fs::path& folder) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Applied in the child only, so this process keeps its own current folder. Standard error is not
  // redirected and stays visible.
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = now_seconds();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (spawned != 0) throw std::runtime_error(args[0] + " did not start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = now_seconds() - start;
  // Death by a signal counts as failure, just like a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return seconds;
}

double time_command(std::vector<std::string> args, const fs::path& folder) {
  // A clock of its own spans the run and the sync; the time `time_run` returns is dropped, and its
  // exceptions pass through before any sync.
  const double start = now_seconds();
  time_run(std::move(args), folder);
  // The engine flushes what it writes; the outside tool's data is flushed too before the clock stops.
  ::sync();
  return now_seconds() - start;
}

std::string format_bytes(std::size_t bytes) {
  // Binary units with one decimal: 1572864 bytes give "1.5 MiB".
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kKiB * kKiB));
}

}  // namespace vlm::bench
