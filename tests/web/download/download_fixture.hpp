// A download world for engine tests: an HTTPS file server with a test CA, every host name
// resolving to it through the test resolver seam, 127.0.0.1 admitted by the test address policy,
// and a fresh downloads folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/util/digest.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "web/download/engine.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::download::testing_support {

class DownloadWorld : public ::testing::Test {
 protected:
  DownloadWorld() : https_({"files.example", "mirror.example"}), files_(https_.server()) {}

  void SetUp() override {
    downloads_ = std::filesystem::canonical(https_.dir().path()) / "downloads";
    std::filesystem::create_directory(downloads_);
    root_.downloads_dir = downloads_;
    root_.retry_delay = std::chrono::milliseconds(20);
    root_.stall = http::StallLimit{1024, std::chrono::milliseconds(600)};
    // The port is read at look-up time: the server binds only when a test starts it.
    sources::set_test_resolver([this](const std::string&) -> std::optional<sources::TestResolvedHost> {
      const auto port = static_cast<std::uint16_t>(https_.port());
      std::lock_guard lock(mutex_);
      sources::TestResolvedHost out;
      out.addresses.push_back(*url::parse_ip_literal(resolved_address_));
      out.connect_port = port;
      return out;
    });
    sources::set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
  }
  void start() { https_.server().start(); }
  void TearDown() override { sources::reset_test_network_seams(); }

  DownloadTarget target(const std::string& path, const std::string& body) {
    DownloadTarget t;
    t.url = "https://files.example" + path;
    t.file_name = "mod.zip";
    t.expected_size = body.size();
    t.hashes.sha256 = util::sha256_hex_of_reader_range(body);
    return t;
  }

  ProgressSink recorder() {
    return std::make_shared<std::function<void(const DownloadProgress&)>>([this](const DownloadProgress& p) {
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
    });
  }
  std::vector<DownloadProgress> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::filesystem::path folder_of(const DownloadTarget& t) { return downloads_ / download_fingerprint(t); }
  std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::HttpsSetup https_;
  testing::FileServerFake files_;
  std::filesystem::path downloads_;
  DownloadRoot root_;
  std::mutex mutex_;
  std::string resolved_address_ = "127.0.0.1";
  std::vector<DownloadProgress> reports_;
};

}  // namespace vlm::download::testing_support
