// Applies and rolls back a file plan of small files and a few large ones into a game folder, and
// copies the same tree with `cp -r` to the same disk. For each size it prints every phase's time,
// its ratio to `cp -r`, its floor and the ratio to that floor, the journal commits and flushes the
// phase made, and the phase's peak memory. The floor of a phase is what its protocol costs on this
// disk: its journal commits and file flushes at the latency of one WAL commit with synchronous
// FULL (measured here, in the work folder), plus the plain file work (`cp -r` and a sync) for the
// apply. Folder flushes are priced as commits too.
//   transaction_bench [work folder on the disk to measure (default: the system temp folder)]
//                     [numbers of small files, comma separated (default 2000,20000)]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/platform/io_events.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/plan.hpp"
#include "floor.hpp"
#include "phase.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

namespace {

namespace fs = std::filesystem;
using vlm::bench::now_seconds;

constexpr std::string_view kDefaultSizes = "2000,20000";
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

std::vector<fs::path> make_tree(const fs::path& root, int small_files) {
  std::mt19937_64 random(42);
  std::vector<fs::path> files;
  for (int i = 0; i < small_files; ++i) {
    files.push_back(fs::path(fmt::format("folder{:03}", i / kFilesPerFolder)) / fmt::format("file{:05}.dat", i));
    write_bytes(root / files.back(), kSmallFileBytes, random);
  }
  for (int i = 0; i < kLargeFiles; ++i) {
    files.push_back(fs::path("large") / fmt::format("archive{}.pak", i));
    write_bytes(root / files.back(), kLargeFileBytes, random);
  }
  return files;
}

template <typename T>
T check(vlm::Result<T> result, std::string_view step) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", step, result.error().display()));
  return std::move(*result);
}

std::vector<int> parse_sizes(std::string_view text) {
  std::vector<int> sizes;
  std::stringstream in{std::string(text)};
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

using vlm::bench::Phase;

void print_phase(std::string_view name, const Phase& phase, double cp_seconds, double commit_seconds, double file_work) {
  const auto& s = phase.steps;
  const double floor = vlm::bench::durability_floor(s, commit_seconds) + file_work;
  std::printf(
      "%-9s %8.2f s  %6.1f x cp -r | floor %7.2f s, %5.2f x floor | %6llu commits, %6llu file flushes, "
      "%6llu folder flushes, %6llu renames | user %.2f s, sys %.2f s | peak RSS %s\n",
      std::string(name).c_str(), phase.seconds, phase.seconds / cp_seconds, floor, floor > 0 ? phase.seconds / floor : 0.0,
      static_cast<unsigned long long>(s.journal_commits), static_cast<unsigned long long>(s.file_flushes),
      static_cast<unsigned long long>(s.folder_flushes), static_cast<unsigned long long>(s.renames), phase.cpu.user,
      phase.cpu.system, vlm::bench::format_bytes(phase.peak_rss).c_str());
}

void run_size(const fs::path& base, int small_files) {
  const fs::path work = base / fmt::format("vlm-transaction-bench-{}-{}", ::getpid(), small_files);
  fs::create_directories(work);
  auto roots = check(vlm::storage_location::manager_root_paths(work / "data"), "data root");
  const fs::path source = roots.downloads_dir() / "tree";
  std::printf("== %d small files of %zu B and %d of %zu MiB\n", small_files, kSmallFileBytes, kLargeFiles,
              kLargeFileBytes >> 20);
  std::fflush(stdout);
  const auto files = make_tree(source, small_files);
  const bool settled = vlm::bench::settle_disk({source});
  std::printf("page cache %s before the measurements\n", settled ? "dropped" : "not dropped (needs root)");

  vlm::bench::CommitLatency commit(work);
  // The copy stays until the end: files deleted just before the apply would slow its creates
  // (see settle_disk).
  const double cp_seconds = vlm::bench::time_command({"cp", "-r", source.native(), (work / "cp-copy").native()});

  auto db = check(vlm::schema::open_manager_db(roots.data_root / vlm::db::kManagerDbFileName), "manager.db");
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

  std::string plan_id;
  const Phase plan = vlm::bench::measure_phase(
      [&] { plan_id = check(vlm::transaction::create_generic_file_plan(ctx, std::move(ops), "bench"), "plan").id; });
  const Phase apply = vlm::bench::measure_phase([&] { check(vlm::transaction::apply_plan(ctx, plan_id), "apply"); });
  const Phase rollback = vlm::bench::measure_phase([&] {
    if (auto rolled = vlm::transaction::rollback_transaction(ctx, plan_id); !rolled) {
      throw std::runtime_error("rollback: " + rolled.error().display());
    }
  });

  commit.finish();
  const double commit_seconds = commit.mean_seconds();
  const double file_flush_seconds = vlm::bench::new_file_flush_seconds(work, kSmallFileBytes);
  std::printf("files: %zu; one WAL commit (synchronous FULL): %s\n", files.size(), commit.describe().c_str());
  std::printf("cp -r     %8.2f s\n", cp_seconds);
  // Planning reads every file once; its goal is against cp -r, so its floor is cp -r.
  print_phase("plan", plan, cp_seconds, commit_seconds, cp_seconds);
  print_phase("apply", apply, cp_seconds, commit_seconds, cp_seconds);
  print_phase("rollback", rollback, cp_seconds, commit_seconds, 0);
  // For comparison only: the floor above prices a payload's flush like a WAL commit, although
  // flushing a new file costs more on many disks.
  const double repriced = vlm::bench::durability_floor(apply.steps, commit_seconds) + cp_seconds +
                          static_cast<double>(apply.steps.file_flushes) * (file_flush_seconds - commit_seconds);
  std::printf(
      "          one flush of a new %zu B file: %.2f ms; the apply's floor with its file flushes priced at "
      "that: %.2f s, %.2f x\n",
      kSmallFileBytes, file_flush_seconds * 1e3, repriced, apply.seconds / repriced);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) try {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  for (const int size : parse_sizes(argc > 2 ? std::string_view(argv[2]) : kDefaultSizes)) run_size(base, size);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "transaction_bench: %s\n", e.what());
  return 1;
}
