#include "files/archive/zip_extra_fields.hpp"

#include <algorithm>
#include <array>

namespace vlm::archive {
namespace {

constexpr std::size_t kRecordHeaderBytes = 4;
constexpr std::uint16_t kZip64Tag = 0x0001;
// Unix, Info-ZIP Unicode path, ASi Unix, AES encryption.
constexpr std::array<std::uint16_t, 4> kStrictlyRefusedTags = {0x000D, 0x7075, 0x756E, 0x9901};

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

bool screen_zip_extra_fields(std::span<const std::uint8_t> block, ExtraFieldScreen mode) {
  std::size_t at = 0;
  while (block.size() - at >= kRecordHeaderBytes) {
    const std::uint16_t tag = read_u16(block, at);
    const std::size_t size = read_u16(block, at + 2);
    if (tag == kZip64Tag) return false;
    if (mode == ExtraFieldScreen::Strict && std::ranges::find(kStrictlyRefusedTags, tag) != kStrictlyRefusedTags.end()) {
      return false;
    }
    const std::size_t left = block.size() - at;
    if (kRecordHeaderBytes + size > left) return false;
    if (kRecordHeaderBytes + size == left) return true;
    at += kRecordHeaderBytes + size;
  }
  // Nothing at all is a plain entry; one to three bytes cannot be a record.
  return at == block.size();
}

}  // namespace vlm::archive
