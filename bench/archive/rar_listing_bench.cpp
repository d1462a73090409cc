// The memory the RAR 5 listing check holds for a large catalogue: a synthetic catalogue of empty
// files with short distinct names (500,000 of them by default, about what the metadata budget
// admits) and bsdtar's verbose listing of it, checked once. Prints the peak resident memory the
// check added over what the catalogue and the listing already took, and the check's time.
//
//   bench_rar_listing [entries]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/archive/rar_decoder.hpp"

namespace {

class ListingReader final : public vlm::archive::ByteReader {
 public:
  explicit ListingReader(const std::string& text) : text_(text) {}
  vlm::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

// A figure of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
  std::vector<vlm::archive::ArchiveEntry> entries;
  entries.reserve(count);
  std::string listing;
  for (std::size_t i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "f%07zu", i);
    entries.push_back({name, 0, 0, false});
    listing += "-rw-r--r--  0 0      0           0 Jan  1  1970 ";
    listing += name;
    listing += '\n';
  }
  std::vector<const vlm::archive::ArchiveEntry*> catalogue;
  catalogue.reserve(count);
  for (const auto& entry : entries) catalogue.push_back(&entry);

  // The peak starts again from what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = memory_kib("VmRSS");
  ListingReader reader(listing);
  const auto started = std::chrono::steady_clock::now();
  const auto checked = vlm::archive::check_bsdtar_listing(reader, catalogue);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = memory_kib("VmHWM");
  if (!checked) {
    std::fprintf(stderr, "the check refused the listing: %s\n", checked.error().debug().c_str());
    return 1;
  }
  std::printf("listing check of %zu distinct names: peak resident memory +%ld KiB (%.1f bytes a name), %.3f s\n", count,
              peak - before, 1024.0 * static_cast<double>(peak - before) / static_cast<double>(count), seconds);
  return 0;
}
