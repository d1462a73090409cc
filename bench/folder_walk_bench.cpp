// The user walk of a scan over a generated tree of 100,000 folders, beside
// `find ROOT -maxdepth D -type d` on the same tree. Prints both times and their ratio.
//
//   bench_folder_walk [folder for the tree] [depth]
//
// The tree is 10 x 10 x 1000 folders below the root (100,110 folders in all); it is created
// once and kept, so a second run measures the walk alone.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "games/scan/folder_walk.hpp"
#include "games/scan/scan_context.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vlm::games_scan::ScanContext;
using vlm::games_scan::ScanOptions;

namespace {

constexpr int kTop = 10;
constexpr int kMiddle = 10;
constexpr int kLeaves = 1000;

void make_tree(const fs::path& root) {
  if (fs::exists(root / "done")) return;
  std::printf("creating %d folders in %s\n", kTop * kMiddle * kLeaves, root.c_str());
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kMiddle; ++b) {
      const fs::path middle = root / ("t" + std::to_string(a)) / ("m" + std::to_string(b));
      for (int c = 0; c < kLeaves; ++c) fs::create_directories(middle / ("leaf" + std::to_string(c)));
    }
  }
  fs::create_directory(root / "done");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The walk alone: a scratch database, the queue, the listings and the probes, no adapters.
double time_walk(const fs::path& root, std::uint64_t depth, std::uint64_t& probes) {
  auto folder = vlm::games_scan::ScratchFolder::create();
  auto scratch = vlm::games_scan::open_scan_database(*folder);
  if (!scratch) {
    std::fprintf(stderr, "scratch database: %s\n", scratch.error().display().c_str());
    std::exit(1);
  }
  ScanOptions options;
  options.include_common_roots = false;
  options.max_depth = depth;
  const std::string roots[] = {fs::canonical(root).string()};
  std::stop_source never;
  ScanContext ctx(*scratch, options, {}, never.get_token());
  const auto start = Clock::now();
  auto walked = vlm::games_scan::walk_user_roots(ctx, std::span<const std::string>(roots));
  const double elapsed = seconds_since(start);
  if (!walked) {
    std::fprintf(stderr, "walk: %s\n", walked.error().display().c_str());
    std::exit(1);
  }
  probes = ctx.directories_checked();
  return elapsed;
}

double time_find(const fs::path& root, std::uint64_t depth) {
  const std::string command =
      "find '" + root.string() + "' -maxdepth " + std::to_string(depth) + " -type d > /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double elapsed = seconds_since(start);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmora-walk-bench";
  const std::uint64_t depth = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;
  make_tree(root);
  // One pass of each first, so both read the tree from the page cache.
  std::uint64_t probes = 0;
  time_find(root, depth);
  time_walk(root, depth, probes);

  const double walk = time_walk(root, depth, probes);
  const double find = time_find(root, depth);
  std::printf("user walk: %llu folders to depth %llu in %.3f s (%.0f folders/s)\n",
              static_cast<unsigned long long>(probes), static_cast<unsigned long long>(depth), walk, probes / walk);
  std::printf("find -maxdepth %llu -type d: %.3f s\n", static_cast<unsigned long long>(depth), find);
  std::printf("ratio (walk / find): %.1f\n", walk / find);
  return 0;
}
