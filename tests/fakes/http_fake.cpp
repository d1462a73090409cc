#include "fakes/http_fake.hpp"

#include <chrono>
#include <stdexcept>

#include <httplib.h>
#include <openssl/ssl.h>

#include "fakes/test_ca.hpp"
#include "web/http/client.hpp"

namespace vlm::testing {
namespace {

// Real services keep a connection for far more than the library's five requests.
constexpr std::size_t kKeepAliveRequests = 1000;

}  // namespace

HttpFake::HttpFake() : server_(std::make_unique<httplib::Server>()) {}

HttpFake::HttpFake(const ServerCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert_pem.c_str(), certificate.key_pem.c_str())),
      https_(true) {
  if (!server_->is_valid()) throw std::runtime_error("fake HTTPS server: certificate not usable");
}

HttpFake::~HttpFake() { stop(); }

void HttpFake::start() {
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  // Headers and body go out in separate writes; without this a reply on a kept connection would
  // wait for the client's delayed acknowledgement. Set before the bind: accepted sockets inherit it.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is already bound, so clients can connect; wait until the accept loop runs too.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpFake::stop() {
  if (thread_.joinable()) {
    // The server waits for every kept connection to go quiet for its keep-alive time before it
    // ends; the client's idle connections go first, as a client process would close them on exit.
    http::close_idle_connections_for_tests();
    server_->stop();
    thread_.join();
  }
}

TlsCounts HttpFake::tls_counts() const {
  if (!https_) return {};
  SSL_CTX* context = static_cast<httplib::SSLServer&>(*server_).ssl_context();
  const long completed = SSL_CTX_sess_accept_good(context);
  const long resumed = SSL_CTX_sess_hits(context);
  return TlsCounts{SSL_CTX_sess_accept(context), completed - resumed, resumed};
}

std::string HttpFake::base_url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vlm::testing
