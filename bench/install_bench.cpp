// Mod install benchmark: a tree of small files and three files of 256 MiB is packed once as 7z and
// once as zip into the data root's downloads; each archive is installed (plan_install's body, then
// apply_plan) into a game folder and uninstalled again (plan_uninstall's body, then apply_plan).
// On the same disk, the same archive is unpacked with `7zz x` and the unpacked tree copied with
// `cp -r` (today's ratios), and the floor is measured: for the install the check pass and the
// extraction at one thread (`7zz t -mmt1` + `7zz x -mmt1`), the hashes of the unpacked tree
// (`openssl dgst -sha256` of every file), and the install's journal commits, file flushes and
// folder flushes at the latency of one WAL commit with synchronous FULL measured in the work
// folder; for the uninstall its commits and flushes at that latency. Every phase prints its
// durability steps, CPU time and peak memory. Run by hand:
//   install_bench [work folder on the disk to measure (default: the system temp folder)]
//                 [numbers of small files, comma separated (default 2000,20000)]
//                 [MiB of each of the three large files (default 256; less for a quick profile)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/platform/io_events.hpp"
#include "files/archive/seven_zip.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/context.hpp"
#include "mods/mod_installs/install_hooks.hpp"
#include "mods/mod_installs/plan_install.hpp"
#include "mods/mod_installs/uninstall.hpp"
#include "records/install_request.hpp"
#include "bench_game.hpp"
#include "floor.hpp"
#include "phase.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultSizes = "2000,20000";
constexpr int kFilesPerFolder = 200;
constexpr std::size_t kSmallFileBytes = 1024;
constexpr int kLargeFiles = 3;
constexpr std::size_t kDefaultLargeFileMiB = 256;
constexpr std::chrono::seconds kBeforeUninstall{2};
std::size_t large_file_bytes = kDefaultLargeFileMiB << 20;
constexpr std::size_t kChunk = 1 << 20;

void run(std::vector<std::string> args, const fs::path& folder = {}) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(args[0] + " did not start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// Pseudo-random bytes, so that neither the archive nor the file system can shrink them.
void write_bytes(const fs::path& path, std::size_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk(std::min(size, kChunk), '\0');
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
      const std::uint64_t value = random();
      std::memcpy(chunk.data() + j, &value, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
  }
}

void make_tree(const fs::path& root, int small_files) {
  std::mt19937_64 random(42);
  for (int i = 0; i < small_files; ++i) {
    write_bytes(root / "Data" / fmt::format("folder{:03}", i / kFilesPerFolder) / fmt::format("file{:05}.dat", i),
                kSmallFileBytes, random);
  }
  for (int i = 0; i < kLargeFiles; ++i) {
    write_bytes(root / "Data" / "large" / fmt::format("archive{}.pak", i), large_file_bytes, random);
  }
}

template <typename T>
T check(vlm::Result<T> result, std::string_view step) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", step, result.error().display()));
  return std::move(*result);
}

// Times one run of `args`, with the written data flushed as the engine flushes its own.
double timed(std::vector<std::string> args, const fs::path& folder = {}) {
  return vlm::bench::time_command(std::move(args), folder);
}

std::vector<int> parse_sizes(std::string_view text) {
  std::vector<int> sizes;
  std::stringstream in{std::string(text)};
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

using vlm::bench::measure_phase;
using vlm::bench::Phase;

void print_phase(std::string_view name, const Phase& phase) {
  const auto& s = phase.steps;
  std::printf(
      "  %-16s %8.2f s | %6llu commits, %6llu file flushes, %6llu folder flushes, %6llu renames | user %.2f s, "
      "sys %.2f s | peak RSS %s\n",
      std::string(name).c_str(), phase.seconds, static_cast<unsigned long long>(s.journal_commits),
      static_cast<unsigned long long>(s.file_flushes), static_cast<unsigned long long>(s.folder_flushes),
      static_cast<unsigned long long>(s.renames), phase.cpu.user, phase.cpu.system,
      vlm::bench::format_bytes(phase.peak_rss).c_str());
}

void remove_children(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

void measure(const vlm::transaction::TransactionContext& ctx, const fs::path& work, const fs::path& game,
             const fs::path& archive) {
  const fs::path unpacked = work / "unpacked";
  vlm::bench::settle_disk({archive});
  vlm::bench::CommitLatency commit(work);
  const double unpack_seconds = timed({"7zz", "x", "-y", archive.native(), "-o" + unpacked.native()});
  const double cp_seconds = timed({"cp", "-r", unpacked.native(), (work / "copied").native()});
  fs::remove_all(unpacked);
  fs::remove_all(work / "copied");
  const double test_one_thread = timed({"7zz", "t", "-mmt1", archive.native()});
  const double unpack_one_thread = timed({"7zz", "x", "-y", "-mmt1", archive.native(), "-o" + unpacked.native()});
  const double hash_seconds = timed({"sh", "-c", "find . -type f -print0 | xargs -0 -r openssl dgst -sha256 > /dev/null"},
                                    unpacked);
  fs::remove_all(unpacked);
  // The floor's commands just deleted their output: the phases start from a settled disk too.
  const bool settled = vlm::bench::settle_disk({archive});

  vlm::records::InstallRequest request;
  request.game_id = "bench";
  request.artifact_path = archive.native();
  request.filename = archive.filename().native();
  request.name = "Bench Mod";
  request.mod_type = "data";
  nlohmann::json plan;
  const Phase plan_phase = measure_phase(
      [&] { plan = nlohmann::json::parse(check(vlm::mod_installs::plan_install_blocking(ctx, request), "plan_install")); });
  const Phase apply_phase = measure_phase(
      [&] { check(vlm::transaction::apply_plan(ctx, plan["plan"]["id"].get<std::string>()), "apply install"); });
  std::string uninstall_id;
  // A person uninstalls at least a few seconds after the install; files changed within the last
  // second are read again by every check that meets them, however recently they were read.
  std::this_thread::sleep_for(kBeforeUninstall);
  const Phase plan_uninstall_phase = measure_phase([&] {
    uninstall_id =
        check(vlm::mod_installs::plan_uninstall_body(ctx, plan["installId"].get<std::string>()), "plan_uninstall").id;
  });
  const Phase apply_uninstall_phase = measure_phase(
      [&] { check(vlm::transaction::apply_plan(ctx, uninstall_id), "apply uninstall"); });

  commit.finish();
  const double commit_seconds = commit.mean_seconds();
  const Phase install = plan_phase + apply_phase;
  const Phase removal = plan_uninstall_phase + apply_uninstall_phase;
  const double install_floor = test_one_thread + unpack_one_thread + hash_seconds +
                               vlm::bench::durability_floor(install.steps, commit_seconds);
  const double removal_floor = vlm::bench::durability_floor(removal.steps, commit_seconds);
  std::printf("%s (%.0f MiB); one WAL commit (synchronous FULL): %s; page cache %s before the phases\n",
              archive.filename().c_str(), static_cast<double>(fs::file_size(archive)) / (1 << 20), commit.describe().c_str(),
              settled ? "dropped" : "not dropped (needs root)");
  std::printf("  7zz x:             %8.2f s   cp -r: %.2f s\n", unpack_seconds, cp_seconds);
  std::printf("  7zz t -mmt1:       %8.2f s   7zz x -mmt1: %.2f s   openssl dgst -sha256: %.2f s\n", test_one_thread,
              unpack_one_thread, hash_seconds);
  print_phase("plan_install", plan_phase);
  print_phase("apply install", apply_phase);
  print_phase("plan_uninstall", plan_uninstall_phase);
  print_phase("apply uninstall", apply_uninstall_phase);
  std::printf("  install   %8.2f s = %5.2f x 7zz x | floor %7.2f s, %5.2f x floor | peak RSS %s\n", install.seconds,
              install.seconds / unpack_seconds, install_floor, install.seconds / install_floor,
              vlm::bench::format_bytes(install.peak_rss).c_str());
  std::printf("  uninstall %8.2f s = %5.2f x cp -r | floor %7.2f s, %5.2f x floor | peak RSS %s\n", removal.seconds,
              removal.seconds / cp_seconds, removal_floor, removal_floor > 0 ? removal.seconds / removal_floor : 0.0,
              vlm::bench::format_bytes(removal.peak_rss).c_str());
  std::fflush(stdout);
  // What the next round would otherwise carry: the staged copy, the trash and the retained copies.
  remove_children(ctx.paths.staging_dir());
  remove_children(ctx.paths.trash_dir());
  for (const auto& entry : fs::directory_iterator(game)) {
    if (entry.path().filename() != "Game.exe") fs::remove_all(entry.path());
  }
}

void run_size(const fs::path& base, int small_files) {
  const fs::path work = fs::absolute(base) / fmt::format("vlm-install-bench-{}-{}", ::getpid(), small_files);
  fs::create_directories(work);
  auto roots = check(vlm::storage_location::manager_root_paths(work / "data"), "data root");
  fs::create_directories(roots.downloads_dir());
  std::printf("== %d small files of %zu B and %d of %zu MiB\n", small_files, kSmallFileBytes, kLargeFiles,
              large_file_bytes >> 20);
  std::fflush(stdout);
  make_tree(work / "tree", small_files);
  for (const std::string type : {"7z", "zip"}) {
    run({"7zz", "a", "-t" + type, "-mx1", (roots.downloads_dir() / ("bench." + type)).native(), "."}, work / "tree");
  }
  fs::remove_all(work / "tree");
  ::sync();

  // No resource folder of its own: the 7zz on PATH.
  vlm::archive::set_resource_folder(work / "no-resources");
  auto db = check(vlm::schema::open_manager_db(roots.data_root / vlm::db::kManagerDbFileName), "manager.db");
  fs::create_directories(work / "game");
  const fs::path game = fs::canonical(work / "game");
  std::ofstream(game / "Game.exe") << "MZ";
  {
    auto guard = db.lock();
    check(guard->execute("INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,"
                         "updated_at) VALUES ('bench-game','Bench','Bench Game','1.0.0','external','/p',?1,'t','t')",
                         {std::string(vlm::bench::kBenchGameAdapter)}),
          "adapter");
    check(guard->execute("INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,adapter_version,created_at,"
                         "updated_at) VALUES ('bench','Bench','bench',?1,'windows','bench-game','1.0.0','t','t')",
                         {game.native()}),
          "register game");
  }
  const auto ctx = vlm::transaction::wrap_db_state(db, roots);
  vlm::mod_installs::register_install_hooks(*ctx.hooks);
  for (const std::string type : {"7z", "zip"}) measure(ctx, work, game, roots.downloads_dir() / ("bench." + type));
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) try {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  if (argc > 3) large_file_bytes = std::stoull(argv[3]) << 20;
  for (const int size : parse_sizes(argc > 2 ? std::string_view(argv[2]) : kDefaultSizes)) run_size(base, size);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "install_bench: %s\n", e.what());
  return 1;
}
