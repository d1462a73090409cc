// A certificate authority made fresh for a test run, and server certificates it signs, so that
// HTTPS fakes speak real TLS that our clients verify against this CA alone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlm::testing {

struct ServerCertificate {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
};

class TestCa {
 public:
  // Writes the CA certificate into `folder` (ca.pem).
  explicit TestCa(std::filesystem::path folder);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& bundle() const { return bundle_; }
  // A server certificate for the DNS names (and always 127.0.0.1 and ::1), signed by this CA.
  ServerCertificate issue(const std::vector<std::string>& dns_names);

 private:
  struct Impl;
  Impl* impl_;
  std::filesystem::path folder_;
  std::filesystem::path bundle_;
  int issued_ = 0;
};

}  // namespace vlm::testing
