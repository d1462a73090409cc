// The user walk of a scan over generated trees of 10,000 and 100,000 folders, beside
// `find ROOT -maxdepth D -type d` on the same tree, which is the floor: find lists the same
// folders and does nothing else. Prints for each size both times (the best of three runs each),
// the ratio to find and the peak resident memory of the walk.
//
//   bench_folder_walk [folder for the trees] [depth]
//
// Each tree is 10 x 10 x N folders below its root (N = 100 and 1000); the trees are created once
// and kept, so a second run measures the walks alone. Remove the folder when done.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "floor.hpp"
#include "games/scan/folder_walk.hpp"
#include "games/scan/scan_context.hpp"

namespace fs = std::filesystem;
using vlm::games_scan::ScanContext;
using vlm::games_scan::ScanOptions;

namespace {

constexpr int kTop = 10;
constexpr int kMiddle = 10;
constexpr int kRuns = 3;

void make_tree(const fs::path& root, int leaves) {
  if (fs::exists(root / "done")) return;
  std::printf("creating %d folders in %s\n", kTop * kMiddle * leaves, root.c_str());
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kMiddle; ++b) {
      const fs::path middle = root / ("t" + std::to_string(a)) / ("m" + std::to_string(b));
      for (int c = 0; c < leaves; ++c) fs::create_directories(middle / ("leaf" + std::to_string(c)));
    }
  }
  fs::create_directory(root / "done");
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
  const double start = vlm::bench::now_seconds();
  auto walked = vlm::games_scan::walk_user_roots(ctx, std::span<const std::string>(roots));
  const double elapsed = vlm::bench::now_seconds() - start;
  if (!walked) {
    std::fprintf(stderr, "walk: %s\n", walked.error().display().c_str());
    std::exit(1);
  }
  probes = ctx.directories_checked();
  return elapsed;
}

// find writes nothing, so there is nothing to flush: timed without the sync of time_command,
// which on a shared machine would mostly measure other processes' writes.
double time_find(const fs::path& root, std::uint64_t depth) {
  const std::string command = "find '" + root.string() + "' -maxdepth " + std::to_string(depth) + " -type d > /dev/null";
  const double start = vlm::bench::now_seconds();
  const int status = std::system(command.c_str());
  const double elapsed = vlm::bench::now_seconds() - start;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return elapsed;
}

void run_size(const fs::path& root, int leaves, std::uint64_t depth) {
  make_tree(root, leaves);
  // One pass of each first, so both read the tree from the page cache.
  std::uint64_t probes = 0;
  time_find(root, depth);
  time_walk(root, depth, probes);

  // The best of three runs of each: the machine may be shared, and the fastest run is the one
  // least disturbed by others.
  vlm::bench::reset_peak_rss();
  double walk = time_walk(root, depth, probes);
  const std::size_t peak = vlm::bench::peak_rss_bytes();
  double find = time_find(root, depth);
  for (int run = 1; run < kRuns; ++run) {
    walk = std::min(walk, time_walk(root, depth, probes));
    find = std::min(find, time_find(root, depth));
  }
  std::printf("user walk, %llu folders to depth %llu: %.3f s (%.0f folders/s), peak RSS %s\n",
              static_cast<unsigned long long>(probes), static_cast<unsigned long long>(depth), walk, probes / walk,
              vlm::bench::format_bytes(peak).c_str());
  std::printf("  floor find -maxdepth %llu -type d: %.3f s; ratio to find (the floor) %.2f (goal <= 1.5)\n",
              static_cast<unsigned long long>(depth), find, walk / find);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmora-walk-bench";
  const std::uint64_t depth = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;
  run_size(folder / "small", 100, depth);
  run_size(folder / "large", 1000, depth);
  return 0;
}
