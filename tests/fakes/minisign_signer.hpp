// A signing key made fresh with Debian's `minisign` program, for tests of signature checks:
// signs files the way a release is signed and hands out key and signature as the base64 texts
// that build settings and release manifests carry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fakes/temp_dir.hpp"

namespace vlm::testing {

class MinisignSigner {
 public:
  // Generates a key pair without a password; fails the test when `minisign` cannot.
  MinisignSigner();

  // The base64 of the public key file (what the updater settings hold).
  const std::string& public_key_base64() const { return public_key_base64_; }
  // The key line of the public key file.
  const std::string& public_key_line() const { return public_key_line_; }
  // Signs `data` (prehashed unless `legacy`) and answers the base64 of the signature file.
  std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = "") const;

 private:
  TempDir dir_;
  std::string public_key_base64_;
  std::string public_key_line_;
};

// The standard base64 text of bytes.
std::string base64_encode(std::string_view bytes);

}  // namespace vlm::testing
