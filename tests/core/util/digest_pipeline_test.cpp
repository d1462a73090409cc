// The SHA-256 hashed on a helper thread: the same digest as hashing inline, whatever the sizes of
// the pieces and however many times the ring of buffers wraps, and a fresh digest after begin().
#include "core/util/digest_pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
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

TEST(SizedSha256, SmallRunsHashInlineAndLargeOnesShareOnePipeline) {
  std::shared_ptr<PipelinedSha256> pipeline;
  const std::string small(kPipelinedDigestFrom - 1, 's');
  SizedSha256 inline_digest(small.size(), pipeline);
  inline_digest.update(span_of(small));
  EXPECT_EQ(inline_digest.finish_hex(), inline_hex(small));
  EXPECT_EQ(pipeline, nullptr);

  const std::string large(kPipelinedDigestFrom + 7, 'L');
  SizedSha256 first(large.size(), pipeline);
  first.update(span_of(large));
  EXPECT_EQ(first.finish_hex(), inline_hex(large));
  ASSERT_NE(pipeline, nullptr);
  const PipelinedSha256* made = pipeline.get();
  SizedSha256 second(large.size(), pipeline);
  second.update(span_of("other"));
  EXPECT_EQ(second.finish_hex(), inline_hex("other"));
  EXPECT_EQ(pipeline.get(), made);
}

}  // namespace
}  // namespace vlm::util
