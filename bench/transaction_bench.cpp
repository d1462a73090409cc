// Applies and rolls back a file plan of 20,000 small files and a few large ones into a game
// folder, and copies the same tree with `cp -r` to the same disk, printing the times and their
// ratio. Every entry of the plan is journalled and flushed, so the ratio is the price of being
// able to undo the change after a crash.
//   transaction_bench [work folder on the disk to measure (default: the system temp folder)]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/transaction/commands.hpp"
#include "files/transaction/plan.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSmallFiles = 20000;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kSmallFileBytes = 2048;
constexpr int kLargeFiles = 3;
constexpr std::size_t kLargeFileBytes = 64u << 20;

void write_bytes(const fs::path& path, std::size_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<fs::path> make_tree(const fs::path& root) {
  std::mt19937_64 random(42);
  std::vector<fs::path> files;
  for (int i = 0; i < kSmallFiles; ++i) {
    files.push_back(fs::path(fmt::format("folder{:03}", i / kFilesPerFolder)) / fmt::format("file{:05}.dat", i));
    write_bytes(root / files.back(), kSmallFileBytes, random);
  }
  for (int i = 0; i < kLargeFiles; ++i) {
    files.push_back(fs::path("large") / fmt::format("archive{}.pak", i));
    write_bytes(root / files.back(), kLargeFileBytes, random);
  }
  return files;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_cp(const fs::path& from, const fs::path& to) {
  const auto start = Clock::now();
  std::string cp = "cp", flag = "-r", source = from.native(), target = to.native();
  char* argv[] = {cp.data(), flag.data(), source.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("cp did not start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // cp leaves its data in the page cache; the engine flushes every file, so flush cp's too.
  ::sync();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cp failed");
  return seconds_since(start);
}

template <typename T>
T check(vlm::Result<T> result, std::string_view step) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", step, result.error().display()));
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) try {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path work = base / fmt::format("vlm-transaction-bench-{}", ::getpid());
  fs::create_directories(work);
  auto roots = check(vlm::storage_location::manager_root_paths(work / "data"), "data root");
  const fs::path source = roots.downloads_dir() / "tree";
  std::printf("writing %d small files and %d large ones...\n", kSmallFiles, kLargeFiles);
  const auto files = make_tree(source);
  ::sync();

  const double cp_seconds = time_cp(source, work / "cp-copy");

  auto db = check(vlm::db::open_manager_db(roots.data_root / vlm::db::kManagerDbFileName), "manager.db");
  fs::create_directories(work / "game");
  const fs::path game = fs::canonical(work / "game");
  {
    auto guard = db.lock();
    check(guard->execute("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES "
                         "('bench','Bench','bench',?1,'t','t')",
                         {game.native()}),
          "register game");
  }
  const auto ctx = vlm::transaction::wrap_db_state(db, roots);
  std::vector<vlm::records::FileOp> ops;
  ops.reserve(files.size());
  for (const auto& file : files) ops.push_back(vlm::records::CopyOp{(source / file).native(), (game / file).native()});

  auto start = Clock::now();
  auto plan = check(vlm::transaction::create_generic_file_plan(ctx, std::move(ops), "bench"), "plan");
  const double plan_seconds = seconds_since(start);
  start = Clock::now();
  check(vlm::transaction::apply_plan(ctx, plan.id), "apply");
  const double apply_seconds = seconds_since(start);
  start = Clock::now();
  if (auto rolled = vlm::transaction::rollback_transaction(ctx, plan.id); !rolled) {
    throw std::runtime_error("rollback: " + rolled.error().display());
  }
  const double rollback_seconds = seconds_since(start);

  std::printf("files: %zu (%d x %zu B, %d x %zu MiB)\n", files.size(), kSmallFiles, kSmallFileBytes, kLargeFiles,
              kLargeFileBytes >> 20);
  std::printf("cp -r:    %8.2f s\n", cp_seconds);
  std::printf("plan:     %8.2f s  (%.1f x cp -r)\n", plan_seconds, plan_seconds / cp_seconds);
  std::printf("apply:    %8.2f s  (%.1f x cp -r)\n", apply_seconds, apply_seconds / cp_seconds);
  std::printf("rollback: %8.2f s  (%.1f x cp -r)\n", rollback_seconds, rollback_seconds / cp_seconds);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "transaction_bench: %s\n", e.what());
  return 1;
}
