/*
 * Decodes Base64 incrementally: feed() collects four sextets in group_, turns them into up to
 * three bytes and passes these to the sink in runs through emit(). The group and the flags persist
 * between calls, so a piece may end anywhere, and finish() has to be called last to detect a
 * cut-off group.
 */
#include "core/util/base64.hpp"

namespace vlm::util {
namespace {

constexpr int kInvalid = -1;
constexpr int kPad = -2;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPad;
  return kInvalid;
}

}  // namespace

bool Base64StreamDecoder::emit(const std::uint8_t* bytes, std::size_t count) {
  // After a stop the sink is not called again, and empty runs never reach it.
  if (stopped_ || count == 0) return true;
  if (!sink_(std::span<const std::uint8_t>(bytes, count))) stopped_ = true;
  return true;
}

bool Base64StreamDecoder::feed(std::string_view text) {
  if (failed_) return false;
  // Decoded bytes are handed on in runs, not one at a time.
  constexpr std::size_t kRun = 3 * 1024;
  std::uint8_t run[kRun];
  std::size_t used = 0;
  for (const char c : text) {
    if (stopped_) return true;
    const int v = sextet(c);
    // Runs handed over earlier are not taken back, so a sink may already hold bytes when feed()
    // fails.
    if (v == kInvalid || ended_) return failed_ = true, false;
    if (v == kPad) {
      // A pad may stand only in the last two places of a group, and only pads may follow one.
      if (filled_ < 2) return failed_ = true, false;
      ++pads_;
      group_[filled_++] = 0;
    } else {
      if (pads_ > 0) return failed_ = true, false;
      group_[filled_++] = static_cast<std::uint8_t>(v);
    }
    if (filled_ < 4) continue;
    const std::uint32_t bits = (std::uint32_t{group_[0]} << 18) | (std::uint32_t{group_[1]} << 12) |
                               (std::uint32_t{group_[2]} << 6) | group_[3];
    // Unused bits must be zero: "QQ==" decodes to "A", while "QR==" has a bit set in its second
    // sextet (17 & 15 = 1) and fails.
    if (pads_ == 2 && (group_[1] & 0x0F) != 0) return failed_ = true, false;
    if (pads_ == 1 && (group_[2] & 0x03) != 0) return failed_ = true, false;
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits)};
    for (int i = 0; i < 3 - pads_; ++i) run[used++] = bytes[i];
    // Flushes while there is still room for a whole group, so run cannot overflow.
    if (used + 3 > kRun) {
      emit(run, used);
      used = 0;
    }
    if (pads_ > 0) ended_ = true;
    filled_ = 0;
  }
  emit(run, used);
  return true;
}

bool Base64StreamDecoder::finish() {
  if (failed_) return false;
  if (stopped_) return true;
  // "QQ" or "QQ=" leaves a partial group and fails; empty input passes.
  return filled_ == 0;
}

}  // namespace vlm::util
