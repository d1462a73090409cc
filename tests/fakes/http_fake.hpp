// A real HTTP server on 127.0.0.1 with a port chosen by the system, for tests of outside
// services. The test registers handlers on `server()` before calling start(). The HTTPS form
// serves a certificate of the test CA (fakes/test_ca.hpp). Like the services it stands for, it
// keeps a connection for many requests and sends each reply at once (no Nagle delay).
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vlm::testing {

struct ServerCertificate;

// What an HTTPS fake's TLS layer saw: the handshakes it began (one for each connection it
// accepted) and, of those that completed, the full ones and the ones that resumed a session.
struct TlsCounts {
  long connections = 0;
  long full_handshakes = 0;
  long resumed = 0;
};

class HttpFake {
 public:
  HttpFake();
  // An HTTPS server presenting `certificate`.
  explicit HttpFake(const ServerCertificate& certificate);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds to 127.0.0.1 on an ephemeral port and serves on a background thread until stop().
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https)
  std::string base_url() const;
  bool is_https() const { return https_; }
  // HTTPS only: the counts since the server was made.
  TlsCounts tls_counts() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;
};

}  // namespace vlm::testing
