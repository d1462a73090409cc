// Mod library ingest benchmark: takes a 2 GiB archive from a staged desktop import into the
// library (one read that copies, hashes and verifies, a flush, a second verification of the
// placed file) and, on the same disk, copies it with `cp` and hashes the copy with `sha256sum`,
// printing both times and their ratio. Run by hand:
//   library_bench [work folder on the disk to measure (default: the system temp folder)] [MiB]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/util/digest.hpp"
#include "core/util/uuid.hpp"
#include "mods/library/ingest.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultMiB = 2048;
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error(args[0] + " did not start");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// Pseudo-random bytes (so no file system can compress them) and their digest.
std::string write_archive(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(kChunk, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  vlm::util::Sha256 sha;
  for (std::size_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < kChunk; j += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(chunk.data() + j, &state, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    sha.update(chunk);
  }
  return sha.finish_hex();
}

template <typename T>
T check(vlm::Result<T> result, std::string_view step) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", step, result.error().display()));
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) try {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : kDefaultMiB;
  const fs::path work = base / fmt::format("vlm-library-bench-{}", ::getpid());
  fs::create_directories(work);
  auto roots = check(vlm::storage_location::manager_root_paths(work / "data"), "data root");
  const std::string folder = vlm::util::new_uuid_v4();
  const fs::path staged = roots.staging_dir() / "imports" / folder / "big.zip";
  fs::create_directories(staged.parent_path());
  std::printf("writing a %zu MiB archive...\n", mib);
  const std::string sha256 = write_archive(staged, mib);
  ::sync();

  auto start = Clock::now();
  run({"cp", staged.native(), (work / "cp-copy.zip").native()});
  run({"sha256sum", (work / "cp-copy.zip").native()});
  ::sync();
  const double tools_seconds = seconds_since(start);
  fs::remove(work / "cp-copy.zip");
  ::sync();

  auto db = check(vlm::schema::open_manager_db(roots.data_root / vlm::db::kManagerDbFileName), "manager.db");
  const vlm::mod_library::LibraryContext context{db, roots};
  const vlm::mod_library::StagedImport import{"bench", staged, "big.zip", sha256, static_cast<std::int64_t>(mib * kChunk)};
  start = Clock::now();
  check(vlm::mod_library::import_local_archive_to_library(context, import, "Bench Game", std::nullopt), "ingest");
  const double ingest_seconds = seconds_since(start);

  std::printf("cp + sha256sum: %.2f s\nlibrary ingest: %.2f s\nratio ingest / (cp + sha256sum): %.2f\n", tools_seconds,
              ingest_seconds, ingest_seconds / tools_seconds);
  fs::remove_all(work);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "library_bench: %s\n", e.what());
  return 1;
}
