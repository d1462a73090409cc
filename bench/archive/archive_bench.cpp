// Archive benchmark, each part at two sizes: lists a ZIP of 10,000 and 100,000 small entries and
// extracts archives of about 512 MiB and 2 GiB of mixed files, and prints each time beside its
// floor measured in the same run on the same disk: a listing reads every entry's data, which is
// what `7zz t -mmt1` does; an extraction runs a check pass and then 7-Zip at one thread, whose
// floor is `7zz t -mmt1` plus `7zz x -mmt1`. Also prints the ratio to the tool people would use
// instead (`7zz l`, `7zz x` on all cores), the ratio to the floor and the peak resident memory.
// Listings are timed as the best of three runs; extractions once.
//
//   bench_archive [work folder] [entries] [extraction MiB]
//
// The smaller sizes are a tenth of the entries and a quarter of the MiB. The work folder
// (default ./archive-bench-work) is created, filled and removed again.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "core/util/digest.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/seven_zip.hpp"
#include "floor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kListRuns = 3;

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// A ZIP of `count` small stored files in 100 folders, written directly.
void write_many_entry_zip(const fs::path& path, int count) {
  std::ofstream out(path, std::ios::binary);
  std::string directory;
  std::uint32_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "Mod/d" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
    const std::string data = "entry " + std::to_string(i) + "\n";
    const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    const std::string local = le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) + le32(data.size()) +
                              le32(data.size()) + le16(name.size()) + le16(0) + name + data;
    directory += le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(0) + le32(0) + le32(crc) + le32(data.size()) +
                 le32(data.size()) + le16(name.size()) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(offset) +
                 name;
    out << local;
    offset += static_cast<std::uint32_t>(local.size());
  }
  out << directory;
  // More than 65,535 entries need the ZIP64 end record and its locator.
  const std::uint64_t record_at = offset + directory.size();
  out << le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) + le64(count) +
             le64(directory.size()) + le64(offset);
  out << le32(0x07064b50) + le32(0) + le64(record_at) + le32(1);
  out << le32(0x06054b50) + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(0);
}

// Mixed mod content: a few large textures of random bytes, compressible text and many small files.
void write_mixed_tree(const fs::path& root, std::uint64_t total) {
  std::mt19937_64 rng(42);
  std::uint64_t written = 0;
  int index = 0;
  std::vector<char> buffer(1 << 20);
  while (written < total) {
    const int kind = index % 10;
    std::uint64_t size = kind == 0 ? 64ull << 20 : kind < 4 ? 4ull << 20 : 64ull << 10;
    size = std::min(size, total - written);
    const fs::path file = root / ("Mod/part" + std::to_string(index % 50)) /
                          ("f" + std::to_string(index) +
                           (kind == 0  ? ".dds"
                            : kind < 4 ? ".esp"
                                       : ".txt"));
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (kind == 0) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
          const auto v = rng();
          std::memcpy(buffer.data() + i, &v, 8);
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) buffer[i] = "record value=12345, name=texture\n"[(i + index) % 33];
      }
      out.write(buffer.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    written += size;
    ++index;
  }
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double run_7zz(const std::vector<std::string>& args, const fs::path& cwd) {
  vlm::platform::ChildCommand cmd;
  cmd.program = *vlm::platform::find_program_on_path("7zz");
  cmd.env = vlm::platform::minimal_environment();
  cmd.working_dir = cwd.string();
  cmd.args = args;
  const auto start = Clock::now();
  auto child = vlm::platform::spawn_child(cmd);
  if (!child) {
    std::fprintf(stderr, "7zz: %s\n", child.error().debug().c_str());
    std::exit(1);
  }
  auto exit = child->wait();
  const double took = seconds_of(Clock::now() - start);
  if (!exit || !exit->success()) {
    std::fprintf(stderr, "7zz failed\n");
    std::exit(1);
  }
  return took;
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  vlm::util::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.finish_hex();
}

}  // namespace

void list_size(const fs::path& work, int entries) {
  const fs::path many = work / "many.zip";
  write_many_entry_zip(many, entries);
  // The best of three runs of each: the machine may be shared, and the fastest run is the one
  // least disturbed by others.
  double ours = std::numeric_limits<double>::max();
  double tool_list = ours;
  double floor = ours;
  std::size_t peak = 0;
  for (int run = 0; run < kListRuns; ++run) {
    vlm::bench::reset_peak_rss();
    auto start = Clock::now();
    auto listing = vlm::archive::list_archive_page(many.string(), {});
    ours = std::min(ours, seconds_of(Clock::now() - start));
    peak = std::max(peak, vlm::bench::peak_rss_bytes());
    if (!listing) {
      std::fprintf(stderr, "listing failed: %s\n", listing.error().debug().c_str());
      std::exit(1);
    }
    tool_list = std::min(tool_list, run_7zz({"l", "-bso0", many.string()}, work));
    floor = std::min(floor, run_7zz({"t", "-mmt1", "-bso0", "-bsp0", many.string()}, work));
  }
  std::printf(
      "list %d entries: ours %.3f s, peak RSS %s; 7zz l %.3f s, ratio %.2f; floor 7zz t -mmt1 %.3f s, "
      "ratio to floor %.2f (goal <= 1.2)\n",
      entries, ours, vlm::bench::format_bytes(peak).c_str(), tool_list, ours / tool_list, floor, ours / floor);
  fs::remove(many);
}

void extract_size(const fs::path& work, std::uint64_t mib) {
  write_mixed_tree(work / "src", mib << 20);
  const fs::path big = work / "mixed.zip";
  run_7zz({"a", "-tzip", "-mx=1", "-bso0", "-bsp0", big.string(), "./Mod"}, work / "src");
  fs::remove_all(work / "src");
  const std::string digest = sha256_of_file(big);
  vlm::bench::reset_peak_rss();
  auto start = Clock::now();
  auto staged = vlm::archive::extract_archive_to_staging(big.string(), (work / "ours").string(), digest, {});
  const double ours = seconds_of(Clock::now() - start);
  const std::size_t peak = vlm::bench::peak_rss_bytes();
  if (!staged) {
    std::fprintf(stderr, "extraction failed: %s\n", staged.error().debug().c_str());
    std::exit(1);
  }
  fs::remove_all(work / "ours");
  const double tool = run_7zz({"x", "-bso0", "-bsp0", "-o" + (work / "tool").string(), big.string()}, work);
  fs::remove_all(work / "tool");
  const double test = run_7zz({"t", "-mmt1", "-bso0", "-bsp0", big.string()}, work);
  const double single = run_7zz({"x", "-mmt1", "-bso0", "-bsp0", "-o" + (work / "tool").string(), big.string()}, work);
  fs::remove_all(work / "tool");
  const double floor = test + single;
  std::printf(
      "extract %llu MiB (%zu files, archive %llu MiB): ours %.3f s, peak RSS %s; 7zz x %.3f s, ratio %.2f; "
      "floor 7zz t -mmt1 %.3f s + 7zz x -mmt1 %.3f s = %.3f s, ratio to floor %.2f (goal <= 1.2)\n",
      static_cast<unsigned long long>(mib), staged->files.size(), static_cast<unsigned long long>(fs::file_size(big) >> 20),
      ours, vlm::bench::format_bytes(peak).c_str(), tool, ours / tool, test, single, floor, ours / floor);
  fs::remove(big);
}

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("archive-bench-work"));
  const int entries = argc > 2 ? std::stoi(argv[2]) : 100'000;
  const std::uint64_t mib = argc > 3 ? std::stoull(argv[3]) : 2048;
  fs::remove_all(work);
  fs::create_directories(work);
  vlm::archive::set_resource_folder(work / "no-bundled-7zip");
  // 7-Zip's runs are timed as processes that write without flushing, as the extraction does.
  list_size(work, entries / 10);
  list_size(work, entries);
  extract_size(work, mib / 4);
  extract_size(work, mib);
  fs::remove_all(work);
  return 0;
}
