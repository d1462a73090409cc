// RAR extraction benchmark on a machine whose 7-Zip has no RAR codec: the program's extraction
// into staging (the check pass and the extraction pass, each decoding the whole archive in a
// decoder child, bsdtar for RAR 5 or unar for RAR 4, under its address-space limit) timed against
// the tool people would use instead, run side by side in the same process and on the same disk:
// `unar -o DIR` for RAR 4 and `bsdtar -xf` for RAR 5. Each is timed as the best of five runs,
// taken in turn, after one extraction that is not timed (it measures the decoder's baseline once,
// as the program does on its first RAR read). Prints the times, the ratio, the ratio to the
// floor, which is the tool's time twice (two decodings), this process's peak memory and the
// largest decoder child's (the system keeps that one figure for the whole process: name one
// archive a run for each decoder's own). Beside them, the decoder children's own time: the same
// children an extraction starts (for RAR 5 bsdtar's listing and its data run, for RAR 4 unar's
// data run, on each of the two passes), each only started, drained and waited for; what the
// extraction takes beyond that is the program's own work.
//
//   bench_rar [archive ...]           (default: the largest fixtures of tests/fixtures/rar)
//   bench_rar --once ARCHIVE FOLDER   (one extraction into FOLDER, which must not exist; for
//                                      timing the whole process from outside)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/rar_decoder.hpp"
#include "files/archive/seven_zip.hpp"
#include "floor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string sha256_of_file(const fs::path& path) {
  auto fd = vlm::safe_fs::open_file_read(path.string());
  auto digest = fd ? vlm::util::sha256_hex_of_file(fd->get()) : vlm::Result<std::string>(std::unexpected(fd.error()));
  if (!digest) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), digest.error().debug().c_str());
    std::exit(1);
  }
  return *digest;
}

bool is_rar5(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  in.read(head, 8);
  return std::string(head, 8) == std::string("Rar!\x1A\x07\x01\x00", 8);
}

double run_tool(const std::string& name, const std::vector<std::string>& args) {
  const auto program = vlm::platform::find_program_on_path(name);
  if (!program) {
    std::fprintf(stderr, "%s is not installed\n", name.c_str());
    std::exit(1);
  }
  vlm::platform::ChildCommand cmd;
  cmd.program = *program;
  cmd.env = vlm::platform::minimal_environment();
  cmd.args = args;
  const auto start = Clock::now();
  auto child = vlm::platform::spawn_child(cmd);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), child.error().debug().c_str());
    std::exit(1);
  }
  auto exit = child->wait();
  const double took = seconds_of(Clock::now() - start);
  // bsdtar exits 1 after a RAR 5 folder although it wrote every file; the time is what counts.
  if (!exit) {
    std::fprintf(stderr, "%s failed\n", name.c_str());
    std::exit(1);
  }
  return took;
}

// The decoder children of one extraction, run without the program around them: each started in the
// archive's folder as the extraction starts it (forked under an address-space limit), its output
// read to the end, and waited for.
double run_decoder_children(const fs::path& copy, bool rar5) {
  const auto program = vlm::platform::find_program_on_path(rar5 ? "bsdtar" : "unar");
  if (!program) {
    std::fprintf(stderr, "%s is not installed\n", rar5 ? "bsdtar" : "unar");
    std::exit(1);
  }
  const std::string input = copy.filename().string();
  std::vector<std::vector<std::string>> pass;
  if (rar5) {
    pass = {{"-t", "-v", "--numeric-owner", "-f", input}, {"-x", "-O", "-f", input, "--null", "-T", "members"}};
  } else {
    pass = {{"-o", "-", "-q", "-no-recursion", "-password", "", input}};
  }
  const auto start = Clock::now();
  for (int run = 0; run < 2; ++run) {
    for (const auto& args : pass) {
      vlm::platform::ChildCommand cmd;
      cmd.program = *program;
      cmd.args = args;
      cmd.env = vlm::platform::minimal_environment();
      cmd.env.emplace_back("LC_ALL", "C.UTF-8");
      cmd.working_dir = copy.parent_path().string();
      cmd.stdout_mode = vlm::platform::ChildOutput::Pipe;
      cmd.address_space_limit = (1ull << 30) + vlm::archive::kRarDecoderMemory;
      auto child = vlm::platform::spawn_child(cmd);
      if (!child) {
        std::fprintf(stderr, "%s: %s\n", program->c_str(), child.error().debug().c_str());
        std::exit(1);
      }
      // As deep a pipe as the program asks for.
      (void)::fcntl(child->stdout_pipe().get(), F_SETPIPE_SZ, 1 << 20);
      static char sink[1 << 16];
      while (::read(child->stdout_pipe().get(), sink, sizeof sink) > 0) {
      }
      if (!child->wait()) std::exit(1);
    }
  }
  return seconds_of(Clock::now() - start);
}

// bsdtar's data run is asked for the files with data, by name (the fixtures' names hold no
// pattern characters).
void write_members(const fs::path& copy, const vlm::archive::ArchiveListing& listing) {
  std::string names;
  for (const auto& e : listing.entries) {
    if (!e.is_dir && e.size != 0) names += e.path + '\0';
  }
  std::ofstream(copy.parent_path() / "members", std::ios::binary) << names;
}

vlm::Result<vlm::archive::StagedArchive> extract_once(const fs::path& archive, const fs::path& into) {
  return vlm::archive::extract_archive_to_staging(archive.string(), into.string(), sha256_of_file(archive), {});
}

// The peak resident memory of the largest child this process has waited for so far.
std::size_t children_peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

void bench_one(const fs::path& work, const fs::path& archive) {
  const bool rar5 = is_rar5(archive);
  const fs::path copy = work / archive.filename();
  fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
  const std::string digest = sha256_of_file(copy);
  // Before any tool runs, so that the largest child is a decoder (or a probe of one).
  auto warm = vlm::archive::extract_archive_to_staging(copy.string(), (work / "ours").string(), digest, {});
  if (!warm) {
    std::fprintf(stderr, "extraction failed: %s\n", warm.error().debug().c_str());
    std::exit(1);
  }
  fs::remove_all(work / "ours");
  const std::size_t decoder_peak = children_peak_rss_bytes();
  if (rar5) write_members(copy, warm->listing);
  double ours = std::numeric_limits<double>::max();
  double tool = ours;
  double children = ours;
  std::size_t peak = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    vlm::bench::reset_peak_rss();
    const auto start = Clock::now();
    auto staged = vlm::archive::extract_archive_to_staging(copy.string(), (work / "ours").string(), digest, {});
    ours = std::min(ours, seconds_of(Clock::now() - start));
    peak = std::max(peak, vlm::bench::peak_rss_bytes());
    if (!staged) {
      std::fprintf(stderr, "extraction failed: %s\n", staged.error().debug().c_str());
      std::exit(1);
    }
    files = staged->files.size();
    bytes = staged->listing.total_size;
    fs::remove_all(work / "ours");
    fs::create_directories(work / "tool");
    tool = std::min(tool, rar5 ? run_tool("bsdtar", {"-xf", copy.string(), "-C", (work / "tool").string()})
                               : run_tool("unar", {"-q", "-D", "-o", (work / "tool").string(), copy.string()}));
    fs::remove_all(work / "tool");
    children = std::min(children, run_decoder_children(copy, rar5));
  }
  const char* tool_name = rar5 ? "bsdtar -xf" : "unar -o";
  std::printf(
      "%s (%s, %llu bytes, %zu files, %llu bytes unpacked): ours %.3f s, peak RSS %s, decoder child %s; "
      "%s %.3f s, ratio %.2f; floor 2 x %s %.3f s, ratio to floor %.2f; decoder children alone %.3f s, "
      "ours beyond them %.1f ms\n",
      archive.filename().c_str(), rar5 ? "RAR 5, bsdtar child" : "RAR 4, unar child",
      static_cast<unsigned long long>(fs::file_size(copy)), files, static_cast<unsigned long long>(bytes), ours,
      vlm::bench::format_bytes(peak).c_str(), vlm::bench::format_bytes(decoder_peak).c_str(), tool_name, tool, ours / tool,
      tool_name, 2 * tool, ours / (2 * tool), children, 1000 * (ours - children));
  fs::remove(copy);
  fs::remove(copy.parent_path() / "members");
}

}  // namespace

int main(int argc, char** argv) {
  // Debian's 7zz, found on PATH: it has no RAR codec, so the RAR decoders do the work.
  vlm::archive::set_resource_folder("/nonexistent-resources");
  if (argc == 4 && std::string(argv[1]) == "--once") {
    auto staged = extract_once(argv[2], argv[3]);
    if (!staged) {
      std::fprintf(stderr, "extraction failed: %s\n", staged.error().debug().c_str());
      return 1;
    }
    return 0;
  }
  std::vector<fs::path> archives;
  for (int i = 1; i < argc; ++i) archives.push_back(fs::absolute(argv[i]));
  if (archives.empty()) {
    const fs::path fixtures = fs::path(VLM_SOURCE_DIR) / "tests/fixtures/rar";
    archives = {fixtures / "test_read_format_rar_binary_data.rar",
                fixtures / "test_read_format_rar_ppmd_lzss_conversion.rar", fixtures / "test_read_format_rar5_arm.rar",
                fixtures / "rar5_zeros_generated.rar"};
  }
  const fs::path work = fs::absolute("rar-bench-work");
  fs::remove_all(work);
  fs::create_directories(work);
  for (const auto& archive : archives) bench_one(work, archive);
  fs::remove_all(work);
  return 0;
}
