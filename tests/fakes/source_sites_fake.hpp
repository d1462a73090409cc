// The five mod sites on one loopback HTTPS server: every site host name resolves to it through the
// test resolver seam, each request is answered from a reply file in tests/fixtures/sources/<site>/
// chosen by method, path and query, and every request is recorded with the host it named, its
// headers and its body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/https_setup.hpp"

namespace vlm::testing {

struct SiteRequest {
  std::string host;
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct SiteReply {
  int status = 200;
  std::string fixture;  // "<site>/<file>" under tests/fixtures/sources, or empty
  std::string body;     // used when fixture is empty
  std::chrono::milliseconds delay{0};
};

class SourceSitesFake {
 public:
  SourceSitesFake();
  // Stops the server: its handlers use this fake's lock and records, and a request may still be in
  // one of them.
  ~SourceSitesFake();

  // Answers `method target` (target as the client sends it, query included).
  void on(const std::string& method, const std::string& target, SiteReply reply);
  std::vector<SiteRequest> seen() const;
  std::vector<SiteRequest> seen_by(const std::string& host) const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int port() const { return https_.port(); }
  // The CA the clients trust while the fake lives: another loopback server (a file host the sites
  // link to) takes a certificate from it and is reached through route().
  TestCa& ca() { return https_.ca(); }
  // Resolves `host` to 127.0.0.1 and connects to `port` instead of the sites' server.
  void route(const std::string& host, int port);
  // The connections and handshakes the sites' server saw.
  TlsCounts tls_counts() { return https_.server().tls_counts(); }

 private:
  HttpsSetup https_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, SiteReply> replies_;
  std::vector<SiteRequest> seen_;
  std::map<std::string, int> routes_;
};

}  // namespace vlm::testing
