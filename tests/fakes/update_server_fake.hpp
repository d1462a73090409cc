// The release server of the self-update on 127.0.0.1 over HTTPS with the test CA: a release
// manifest at "/latest.json" (or 204 No Content) and a package at "/pkg/velmora.deb". A test may
// hold the package's answer to look at the program while the download is under way.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/https_setup.hpp"

namespace vlm::testing {

class UpdateServerFake {
 public:
  UpdateServerFake();
  ~UpdateServerFake();

  // "https://127.0.0.1:<port>/latest.json"
  std::string manifest_url() const;
  // "https://127.0.0.1:<port>/pkg/velmora.deb"
  std::string package_url() const;

  // The manifest to serve; none answers 204 No Content.
  void serve_manifest(std::optional<std::string> manifest);
  void serve_package(std::string bytes);

  void hold_package();
  void release_package();

  // The number of requests so far.
  int manifest_requests();
  int package_requests();
  // Returns once `count` package requests have arrived (false after 30 seconds).
  bool wait_for_package_requests(int count);

 private:
  HttpsSetup https_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> manifest_;
  std::string package_;
  int manifest_requests_ = 0;
  int package_requests_ = 0;
  bool holding_ = false;
  bool stopping_ = false;
};

}  // namespace vlm::testing
