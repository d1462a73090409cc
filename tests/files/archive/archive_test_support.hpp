// Shared helpers of the archive tests: archives written to a temporary folder, catalogues read
// through the real intake, and stand-in 7-Zip scripts that speak the same command line.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/intake.hpp"

namespace vlm::archive::testing {

inline constexpr std::uint64_t kTestDiskBudget = 1ull << 30;

// Writes `bytes` as `name` in `dir` and reads its catalogue of the given kind.
Result<ArchiveCatalog> read_catalog(const vlm::testing::TempDir& dir, const std::string& name, const std::string& bytes,
                                    ArchiveKind kind, std::uint64_t disk_budget = kTestDiskBudget,
                                    std::optional<RequestedMembers> requested = std::nullopt);

// A stand-in for 7-Zip: records its working folder and arguments (one per line) in `args_file`,
// writes `payload_file` to standard output and exits with `exit_code` (a negative one: kills
// itself with that signal); `hang` makes it sleep after the output instead. Asked "i", it lists its formats, with RAR when `claims_rar`, and
// adds a line to "asked" in `dir`.
std::filesystem::path write_fake_7zip(const std::filesystem::path& dir, const std::filesystem::path& payload_file,
                                      int exit_code = 0, bool hang = false, bool claims_rar = true);
// The formats listing of `7zz i`, with or without the RAR formats and codecs.
std::string seven_zip_formats_listing(bool with_rar);

std::string sha256_hex(const std::string& bytes);

// The bytes of a text as a reader, and how many of them were read.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The text of an error, or "ok".
template <typename T>
std::string outcome_text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}
inline std::string outcome_text(const Status& s) { return s ? std::string("ok") : s.error().text(); }

}  // namespace vlm::archive::testing
