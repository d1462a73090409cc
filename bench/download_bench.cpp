// Downloads one large file from a loopback HTTPS server through the download engine and through
// `curl`, side by side in one run, and prints the times and their ratio; then the same with half
// of the file already on disk (the engine resumes its fragment, `curl -C -` appends to its
// partial file). The engine also hashes the whole file once and moves it into place, which curl
// does not; the ratio is the price of a verified, resumable download.
//   download_bench [work folder (default: the system temp folder)] [size in MiB (default: 1024)]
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
      res.set_content_provider(size, "application/zip",
                               [provide](std::size_t at, std::size_t length, httplib::DataSink& sink) {
                                 return provide(at, sink, length);
                               });
      return;
    }
    // A range reply is written chunked, so that the library does not slice it a second time.
    auto at = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/zip", [provide, at, rest = size - offset](std::size_t, httplib::DataSink& sink) {
      if (*at >= rest) {
        sink.done();
        return true;
      }
      const std::size_t before = *at;
      if (!provide(before, sink, std::min<std::size_t>(kServeBytes, rest - before))) return false;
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
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("curl did not start");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return seconds_since(start);
}

vlm::download::DownloadArtifact run_engine(const vlm::download::DownloadRoot& root, const vlm::download::DownloadTarget& target,
                                           const vlm::download::ProgressSink& sink, std::stop_token stop) {
  auto got = vlm::download::run_http_download(root, target, sink, std::move(stop));
  if (!got) throw std::runtime_error("engine: " + got.error().display());
  return *got;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const std::uint64_t size = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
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
    const std::vector<std::string> curl = {"curl", "-sS", "--fail", "--cacert", ca.bundle().string(), "--resolve",
                                           resolve, "-o", curl_out.string(), url};

    // Whole file.
    sent = 0;
    auto start = Clock::now();
    auto artifact = run_engine(root, target, nullptr, {});
    const double engine_full = seconds_since(start);
    const std::uint64_t engine_full_sent = sent;
    fs::remove(artifact.path);
    const double curl_full = time_curl(curl);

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
    sent = 0;
    start = Clock::now();
    artifact = run_engine(root, target, nullptr, {});
    const double engine_resume = seconds_since(start);
    const std::uint64_t engine_resume_sent = sent;
    if (artifact.sha256 != sha256) throw std::runtime_error("engine: digest differs");

    fs::resize_file(curl_out, size / 2);
    std::vector<std::string> curl_resume = curl;
    curl_resume.insert(curl_resume.end() - 1, {"-C", "-"});
    sent = 0;
    const double curl_resume_time = time_curl(curl_resume);
    const std::uint64_t curl_resume_sent = sent;
    if (fs::file_size(curl_out) != size) {
      throw std::runtime_error(fmt::format("curl: {} bytes instead of {}", fs::file_size(curl_out), size));
    }

    const double mib = static_cast<double>(size >> 20);
    fmt::print("whole file     engine {:.2f} s ({:.0f} MiB/s, {} bytes served)   curl {:.2f} s ({:.0f} MiB/s)   "
               "ratio engine/curl {:.2f}\n",
               engine_full, mib / engine_full, engine_full_sent, curl_full, mib / curl_full, engine_full / curl_full);
    fmt::print("half on disk   engine {:.2f} s ({} bytes served)   curl -C - {:.2f} s ({} bytes served)   "
               "ratio engine/curl {:.2f}\n",
               engine_resume, engine_resume_sent, curl_resume_time, curl_resume_sent, engine_resume / curl_resume_time);

    server.stop();
    vlm::sources::reset_test_network_seams();
    vlm::http::set_test_ca_bundle("");
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 1;
  }
}
