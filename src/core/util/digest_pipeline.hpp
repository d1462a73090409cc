// A SHA-256 computed on a helper thread while the caller goes on reading, decompressing and
// writing: each chunk is copied into a small ring of buffers and hashed in order, so a pass costs
// the slower of its two halves instead of their sum. One digest at a time; the ring bounds the
// memory to kDigestRingSlots x kDigestSlotBytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/util/digest.hpp"

namespace vlm::util {

inline constexpr std::size_t kDigestRingSlots = 16;
inline constexpr std::size_t kDigestSlotBytes = 65'536;
// Entries at least this large are hashed beside their copy; smaller ones inline, where handing
// them over would cost more than hashing them.
inline constexpr std::uint64_t kPipelinedDigestFrom = 1'048'576;

class PipelinedSha256 {
 public:
  PipelinedSha256();
  ~PipelinedSha256();
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;

  // Starts a new digest; whatever an unfinished earlier one still had queued is hashed and dropped.
  void begin();
  // Queues a copy of the bytes; waits while the ring is full.
  void update(std::span<const std::uint8_t> bytes);
  // Waits until every queued chunk is hashed and returns the digest as lower-case hexadecimal.
  std::string finish_hex();

 private:
  void work();
  void wait_idle(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> slots_;
  std::vector<std::size_t> lengths_;
  std::size_t head_ = 0;    // next slot to hash
  std::size_t queued_ = 0;  // slots filled and not yet hashed
  bool hashing_ = false;
  bool stop_ = false;
  std::optional<Sha256> digest_;
  std::thread worker_;
};

// The SHA-256 of a run of `size` bytes: from kPipelinedDigestFrom on, hashed on the helper thread
// of `pipeline` (made there on first use and kept for the digests after), below that inline.
class SizedSha256 {
 public:
  SizedSha256(std::uint64_t size, std::shared_ptr<PipelinedSha256>& pipeline);
  void update(std::span<const std::uint8_t> bytes);
  std::string finish_hex();

 private:
  PipelinedSha256* pipelined_ = nullptr;
  Sha256 inline_;
};

}  // namespace vlm::util
