#include "fakes/http_fake.hpp"

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "fakes/test_ca.hpp"

namespace vlm::testing {

HttpFake::HttpFake() : server_(std::make_unique<httplib::Server>()) {}

HttpFake::HttpFake(const ServerCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert_pem.c_str(), certificate.key_pem.c_str())),
      https_(true) {
  if (!server_->is_valid()) throw std::runtime_error("fake HTTPS server: certificate not usable");
}

HttpFake::~HttpFake() { stop(); }

void HttpFake::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is already bound, so clients can connect; wait until the accept loop runs too.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpFake::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpFake::base_url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vlm::testing
