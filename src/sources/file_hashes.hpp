// The hashes a mod site declares for a file, as hexadecimal texts. The weak ones (SHA-1, MD5)
// only serve to compare with what some sites declare.
#pragma once

#include <optional>
#include <string>

namespace vlm::sources {

struct FileHashes {
  std::optional<std::string> sha256;
  std::optional<std::string> sha512;
  std::optional<std::string> sha1;
  std::optional<std::string> md5;

  bool operator==(const FileHashes&) const = default;
};

}  // namespace vlm::sources
