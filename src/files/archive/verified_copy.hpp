// The private copy of an archive: a new folder "vlm-extract-XXXXXX" in the system temporary
// folder holding the file "input". Extraction and the RAR check read only this copy, never the
// source, so a file swapped under the program cannot change what 7-Zip sees. Dropping the copy
// removes its folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vlm::archive {

class VerifiedArchiveCopy {
 public:
  VerifiedArchiveCopy() = default;
  VerifiedArchiveCopy(std::string folder, std::array<std::uint8_t, 8> header)
      : folder_(std::move(folder)), header_(header) {}
  VerifiedArchiveCopy(VerifiedArchiveCopy&& other) noexcept;
  VerifiedArchiveCopy& operator=(VerifiedArchiveCopy&& other) noexcept;
  VerifiedArchiveCopy(const VerifiedArchiveCopy&) = delete;
  VerifiedArchiveCopy& operator=(const VerifiedArchiveCopy&) = delete;
  ~VerifiedArchiveCopy();

  const std::string& folder() const { return folder_; }
  std::string copy_path() const { return folder_ + "/input"; }
  // The first 8 bytes of the archive, zero-filled when it is shorter.
  const std::array<std::uint8_t, 8>& header() const { return header_; }
  void set_header(const std::array<std::uint8_t, 8>& header) { header_ = header; }

 private:
  std::string folder_;
  std::array<std::uint8_t, 8> header_{};
};

}  // namespace vlm::archive
