/*
 * Serves two routes whose handlers share the mutex and the request counters with the test's calls.
 * One condition variable works both ways: it tells the test that a request arrived, and tells a
 * held package handler to go on.
 */
#include "fakes/update_server_fake.hpp"

#include <httplib.h>

#include <chrono>

namespace vlm::testing {

UpdateServerFake::UpdateServerFake() {
  auto& server = https_.server().server();
  server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++manifest_requests_;
    changed_.notify_all();
    if (!manifest_) {
      response.status = 204;
      return;
    }
    response.set_content(*manifest_, "application/json");
  });
  server.Get("/pkg/velmora.deb", [this](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    ++package_requests_;
    changed_.notify_all();
    // Waiting gives up the mutex, so the test can still call the fake meanwhile. The package is
    // read only afterwards, so bytes set during the hold are the ones sent.
    changed_.wait(lock, [&] { return !holding_ || stopping_; });
    response.set_content(package_, "application/vnd.debian.binary-package");
  });
  https_.server().start();
}

UpdateServerFake::~UpdateServerFake() {
  {
    // The flag is set before the server stops, since a handler still held would otherwise go on
    // waiting.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  https_.server().stop();
}

std::string UpdateServerFake::manifest_url() const { return https_.url("127.0.0.1", "/latest.json"); }
std::string UpdateServerFake::package_url() const { return https_.url("127.0.0.1", "/pkg/velmora.deb"); }

void UpdateServerFake::serve_manifest(std::optional<std::string> manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

void UpdateServerFake::serve_package(std::string bytes) {
  std::lock_guard lock(mutex_);
  package_ = std::move(bytes);
}

void UpdateServerFake::hold_package() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void UpdateServerFake::release_package() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

int UpdateServerFake::manifest_requests() {
  std::lock_guard lock(mutex_);
  return manifest_requests_;
}

int UpdateServerFake::package_requests() {
  std::lock_guard lock(mutex_);
  return package_requests_;
}

// The count runs from construction, so a number already reached returns at once.
bool UpdateServerFake::wait_for_package_requests(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return package_requests_ >= count; });
}

}  // namespace vlm::testing
