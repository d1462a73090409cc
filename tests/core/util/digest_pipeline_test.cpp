// The SHA-256 hashed on a helper thread: the same digest as hashing inline, whatever the sizes of
// the pieces and however many times the ring of buffers wraps, and a fresh digest after begin().
#include "core/util/digest_pipeline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/util/digest.hpp"

namespace vlm::util {
namespace {

std::string inline_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PipelinedSha256, MatchesTheInlineDigestForEverySizeAndPieceSize) {
  PipelinedSha256 pipelined;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kDigestSlotBytes, kDigestSlotBytes + 1,
                                 kDigestRingSlots * kDigestSlotBytes + 3, std::size_t{5} << 20}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
    // Whole, in pieces smaller than a slot, and in pieces larger than one.
    for (const std::size_t piece : {size + 1, std::size_t{1000}, 3 * kDigestSlotBytes + 5}) {
      pipelined.begin();
      for (std::size_t at = 0; at < size; at += piece) {
        pipelined.update(span_of(std::string_view(data).substr(at, piece)));
      }
      EXPECT_EQ(pipelined.finish_hex(), inline_hex(data)) << size << " in pieces of " << piece;
    }
  }
}

TEST(PipelinedSha256, BeginDropsWhatAnUnfinishedDigestHadQueued) {
  PipelinedSha256 pipelined;
  pipelined.begin();
  const std::string abandoned(4 * kDigestSlotBytes, 'x');
  pipelined.update(span_of(abandoned));
  pipelined.begin();
  pipelined.update(span_of("abc"));
  EXPECT_EQ(pipelined.finish_hex(), inline_hex("abc"));
}

}  // namespace
}  // namespace vlm::util
