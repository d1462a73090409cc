// Downloads one large file from a loopback HTTPS server through the download engine, at two
// sizes, and prints the engine's time beside its floor measured in the same run on the same disk:
// `curl` fetching the same file, one `sync`, and `openssl dgst -sha256` and `-sha512` of the
// file (the engine hashes the finished file with both, which curl does not). Then the same with
// half of the file already on disk (the engine resumes its fragment, `curl -C -` appends to its
// partial file; the engine still hashes the whole file). Prints the ratio to curl, the floor, the
// ratio to the floor, the engine's download and verification phases and its peak memory.
//   download_bench [work folder (default: the system temp folder)] [large size in MiB (default:
//   1024)] [small size in MiB (default: a quarter of the large one)]
// Needs a build with the test seams (the engine must trust the bench's own CA and reach 127.0.0.1).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/util/digest.hpp"
#include "floor.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/test_ca.hpp"
#include "web/download/engine.hpp"
#include "web/http/client.hpp"
#include "web/sources/download_dns.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 1u << 20;
constexpr std::size_t kServeBytes = 256u << 10;
constexpr std::string_view kHost = "files.example";
constexpr std::string_view kEtag = "\"bench-1\"";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `size` pseudo-random bytes and answers their SHA-256.
std::string make_file(const fs::path& path, std::uint64_t size) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> words(kChunkBytes / sizeof(std::uint64_t));
  std::ofstream out(path, std::ios::binary);
  vlm::util::Sha256 hash;
  for (std::uint64_t done = 0; done < size; done += kChunkBytes) {
    for (auto& w : words) w = random();
    const std::string_view bytes(reinterpret_cast<const char*>(words.data()),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, size - done)));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    hash.update(bytes);
  }
  return hash.finish_hex();
}

// Serves the file with Range and If-Range the way download hosts do, straight from the disk,
// and counts the body bytes it sent.
void serve_file(httplib::Server& server, const fs::path& path, std::uint64_t size, std::atomic<std::uint64_t>& sent) {
  server.Get("/big.zip", [&, path, size](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t offset = 0;
    const bool ranged = req.has_header("Range") &&
                        (!req.has_header("If-Range") || req.get_header_value("If-Range") == kEtag);
    if (ranged) {
      offset = std::stoull(req.get_header_value("Range").substr(6));
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", offset, size - 1, size));
    }
    res.set_header("ETag", std::string(kEtag));
    auto provide = [&sent, path, offset](std::size_t at, httplib::DataSink& sink, std::size_t length) {
      static thread_local std::vector<char> buffer(kServeBytes);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const auto n = ::pread(fd, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset + at));
      ::close(fd);
      if (n <= 0) return false;
      sent += static_cast<std::uint64_t>(n);
      return sink.write(buffer.data(), static_cast<std::size_t>(n));
    };
    if (!ranged) {
      res.set_content_provider(
          size, "application/zip",
          [provide](std::size_t at, std::size_t length, httplib::DataSink& sink) { return provide(at, sink, length); });
      return;
    }
    // A range reply is written chunked, so that the library does not slice it a second time.
    auto at = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/zip",
                                     [provide, at, rest = size - offset](std::size_t, httplib::DataSink& sink) {
                                       if (*at >= rest) {
                                         sink.done();
                                         return true;
                                       }
                                       const std::size_t before = *at;
                                       if (!provide(before, sink, std::min<std::size_t>(kServeBytes, rest - before)))
                                         return false;
                                       *at = before + std::min<std::size_t>(kServeBytes, rest - before);
                                       return true;
                                     });
  });
}

double time_curl(const std::vector<std::string>& args) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("curl did not start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return seconds_since(start);
}

// Times of the engine's phases, taken from its own progress reports: connecting until the first
// verifying report is the transfer, verifying until completed the hashing pass and the move.
struct Phases {
  Clock::time_point start, verifying, completed;
  std::uint64_t reports = 0;
};

// The sink the download commands give the engine builds the event's JSON for every report; the
// bench does the same work and keeps the phase times.
vlm::download::ProgressSink phase_sink(Phases& phases) {
  return std::make_shared<std::function<void(const vlm::download::DownloadProgress&)>>(
      [&phases](const vlm::download::DownloadProgress& p) {
        ++phases.reports;
        const std::string payload = vlm::download::download_progress_json(p);
        if (payload.empty()) throw std::runtime_error("empty progress payload");
        if (p.phase == vlm::download::DownloadPhase::Verifying) phases.verifying = Clock::now();
        if (p.phase == vlm::download::DownloadPhase::Completed) phases.completed = Clock::now();
      });
}

vlm::download::DownloadArtifact run_engine(const vlm::download::DownloadRoot& root,
                                           const vlm::download::DownloadTarget& target,
                                           const vlm::download::ProgressSink& sink, std::stop_token stop) {
  auto got = vlm::download::run_http_download(root, target, sink, std::move(stop));
  if (!got) throw std::runtime_error("engine: " + got.error().display());
  return *got;
}

double time_sync() {
  const auto start = Clock::now();
  ::sync();
  return seconds_since(start);
}

// openssl reads the file and writes nothing; timed without a sync.
double time_openssl_digest(const std::string& algorithm, const fs::path& file) {
  std::vector<std::string> storage = {"openssl", "dgst", "-" + algorithm, "-out", "/dev/null", file.string()};
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("openssl did not start");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl failed");
  return seconds_since(start);
}

struct Row {
  double engine = 0, curl = 0, sync = 0, sha256 = 0, sha512 = 0, transfer = 0, verify = 0;
  std::uint64_t served = 0, curl_served = 0, reports = 0;
  std::size_t peak = 0;
  double floor() const { return curl + sync + sha256 + sha512; }
};

void print_row(std::string_view label, std::uint64_t size, const Row& r) {
  const double mib = static_cast<double>(size >> 20);
  fmt::print(
      "{} {} MiB: engine {:.2f} s ({:.0f} MiB/s; transfer {:.2f} s in {} progress reports, verify and move "
      "{:.2f} s; {} bytes served; peak RSS {})\n",
      label, size >> 20, r.engine, mib / r.engine, r.transfer, r.reports, r.verify, r.served,
      vlm::bench::format_bytes(r.peak));
  fmt::print(
      "    curl {:.2f} s ({} bytes served), ratio to curl {:.2f}; floor = curl + sync {:.2f} s + openssl sha256 "
      "{:.2f} s + sha512 {:.2f} s = {:.2f} s; ratio to floor {:.2f} (goal <= 1.3)\n",
      r.curl, r.curl_served, r.engine / r.curl, r.sync, r.sha256, r.sha512, r.floor(), r.engine / r.floor());
}

void run_size(const fs::path& base, std::uint64_t size) {
  const fs::path work = base / fmt::format("vlm-download-bench-{}", ::getpid());
  fs::create_directories(work / "downloads");
  fs::create_directories(work / "curl");

  fmt::print("writing {} MiB...\n", size >> 20);
  const std::string sha256 = make_file(work / "big.zip", size);

  vlm::testing::TestCa ca(work);
  vlm::testing::HttpFake server(ca.issue({std::string(kHost)}));
  std::atomic<std::uint64_t> sent{0};
  serve_file(server.server(), work / "big.zip", size, sent);
  server.start();
  const int port = server.port();
  vlm::http::set_test_ca_bundle(ca.bundle().string());
  vlm::sources::set_test_resolver([port](const std::string&) -> std::optional<vlm::sources::TestResolvedHost> {
    vlm::sources::TestResolvedHost out;
    out.addresses.push_back(*vlm::url::parse_ip_literal("127.0.0.1"));
    out.connect_port = static_cast<std::uint16_t>(port);
    return out;
  });
  vlm::sources::set_test_address_policy([](const vlm::url::IpAddress&) { return true; });

  vlm::download::DownloadRoot root;
  root.downloads_dir = fs::canonical(work / "downloads");
  vlm::download::DownloadTarget target;
  target.url = fmt::format("https://{}/big.zip", kHost);
  target.file_name = "big.zip";
  target.expected_size = size;
  target.hashes.sha256 = sha256;

  const std::string url = fmt::format("https://{}:{}/big.zip", kHost, port);
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", kHost, port);
  const fs::path curl_out = work / "curl" / "big.zip";
  const std::vector<std::string> curl = {"curl",      "-sS",   "--fail", "--cacert",        ca.bundle().string(),
                                         "--resolve", resolve, "-o",     curl_out.string(), url};

  // Whole file.
  Row full;
  Phases phases;
  time_sync();
  sent = 0;
  vlm::bench::reset_peak_rss();
  phases.start = Clock::now();
  auto artifact = run_engine(root, target, phase_sink(phases), {});
  full.engine = seconds_since(phases.start);
  full.peak = vlm::bench::peak_rss_bytes();
  full.served = sent;
  full.transfer = std::chrono::duration<double>(phases.verifying - phases.start).count();
  full.verify = std::chrono::duration<double>(phases.completed - phases.verifying).count();
  full.reports = phases.reports;
  fs::remove(artifact.path);
  sent = 0;
  full.curl = time_curl(curl);
  full.curl_served = sent;
  full.sync = time_sync();
  full.sha256 = time_openssl_digest("sha256", curl_out);
  full.sha512 = time_openssl_digest("sha512", curl_out);

  // Half on disk: the engine is stopped halfway and resumes its fragment; curl appends to a
  // copy of the first half.
  std::stop_source stop;
  auto halfway = std::make_shared<std::function<void(const vlm::download::DownloadProgress&)>>(
      [&](const vlm::download::DownloadProgress& p) {
        if (p.downloaded >= size / 2) stop.request_stop();
      });
  if (vlm::download::run_http_download(root, target, halfway, stop.get_token())) {
    throw std::runtime_error("the halfway stop did not stop the engine");
  }
  Row resume;
  phases = Phases{};
  time_sync();
  sent = 0;
  vlm::bench::reset_peak_rss();
  phases.start = Clock::now();
  artifact = run_engine(root, target, phase_sink(phases), {});
  resume.engine = seconds_since(phases.start);
  resume.peak = vlm::bench::peak_rss_bytes();
  resume.served = sent;
  resume.transfer = std::chrono::duration<double>(phases.verifying - phases.start).count();
  resume.verify = std::chrono::duration<double>(phases.completed - phases.verifying).count();
  resume.reports = phases.reports;
  if (artifact.sha256 != sha256) throw std::runtime_error("engine: digest differs");

  fs::resize_file(curl_out, size / 2);
  time_sync();
  std::vector<std::string> curl_resume = curl;
  curl_resume.insert(curl_resume.end() - 1, {"-C", "-"});
  sent = 0;
  resume.curl = time_curl(curl_resume);
  resume.curl_served = sent;
  resume.sync = time_sync();
  if (fs::file_size(curl_out) != size) {
    throw std::runtime_error(fmt::format("curl: {} bytes instead of {}", fs::file_size(curl_out), size));
  }
  resume.sha256 = time_openssl_digest("sha256", curl_out);
  resume.sha512 = time_openssl_digest("sha512", curl_out);

  print_row("whole file  ", size, full);
  print_row("half on disk", size, resume);

  server.stop();
  vlm::sources::reset_test_network_seams();
  vlm::http::set_test_ca_bundle("");
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const std::uint64_t large = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
    const std::uint64_t small = argc > 3 ? std::stoull(argv[3]) << 20 : large / 4;
    run_size(base, small);
    run_size(base, large);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 1;
  }
}
