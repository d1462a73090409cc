// One HTTPS fake with a fresh test CA that our HTTP client trusts (test builds only), for tests
// that reach outside services. Header-only: the test binary links vlm_http itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/http_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "web/http/client.hpp"

namespace vlm::testing {

class HttpsSetup {
 public:
  // The server's certificate names `names` (and 127.0.0.1, ::1).
  explicit HttpsSetup(const std::vector<std::string>& names = {"localhost"}) : ca_(dir_.path()), server_(ca_.issue(names)) {
    http::set_test_ca_bundle(ca_.bundle().string());
  }
  ~HttpsSetup() { http::set_test_ca_bundle(""); }

  HttpFake& server() { return server_; }
  TestCa& ca() { return ca_; }
  const TempDir& dir() const { return dir_; }
  int port() const { return server_.port(); }
  // "https://<host>:<port><path>"
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server_.port()) + path;
  }

 private:
  TempDir dir_;
  TestCa ca_;
  HttpFake server_;
};

}  // namespace vlm::testing
