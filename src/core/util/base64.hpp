// A strict Base64 decoder (RFC 4648 standard alphabet, "=" padding that must be canonical) that
// decodes as a stream: input arrives in pieces of any size and decoded bytes leave in pieces, so
// a large payload is checked without ever holding its decoded form. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace vlm::util {

class Base64StreamDecoder {
 public:
  // Receives each run of decoded bytes; return false to stop decoding early (not an error).
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  explicit Base64StreamDecoder(Sink sink) : sink_(std::move(sink)) {}

  // Decodes the next piece of text. False on a character outside the alphabet, data after the
  // padding, or a pad in the first two places of a group; the decoder is then spent.
  bool feed(std::string_view text);
  // The input is complete: false when a group is unfinished or the padded group has bits set
  // that the padding says are unused.
  bool finish();
  // True when the sink asked to stop.
  bool stopped() const { return stopped_; }

 private:
  bool emit(const std::uint8_t* bytes, std::size_t count);

  Sink sink_;
  std::uint8_t group_[4]{};
  int filled_ = 0;
  int pads_ = 0;
  bool ended_ = false;  // a padded group closed the input
  bool failed_ = false;
  bool stopped_ = false;
};

}  // namespace vlm::util
