// The Fabric mod manifest reader over arbitrary jar bytes, read through a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mods/diagnostics_fabric_manifest/fabric_mod_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("jar", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const auto outcome = vlm::diagnostics::read_fabric_mod_json(fd, written);
  // A present manifest always carries an id and a version within their rules' lengths.
  if (outcome.status == vlm::diagnostics::ManifestOutcome::Status::Present &&
      (outcome.id.size() < 2 || outcome.id.size() > 64 || outcome.version.empty() || outcome.version.size() > 128)) {
    std::abort();
  }
  ::close(fd);
  return 0;
}
