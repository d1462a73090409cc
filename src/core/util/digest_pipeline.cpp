/*
 * Hashes large inputs on a helper thread through a ring of buffers that mutex_ and changed_
 * coordinate. One caller thread fills slots at the tail and the worker hashes them from head_, so
 * chunks are hashed in order. SizedSha256 picks this route or inline hashing once, by the
 * announced size, and its later calls follow that choice.
 */
#include "core/util/digest_pipeline.hpp"

#include <algorithm>
#include <cstring>

#include "core/logging/guarded.hpp"

namespace vlm::util {

PipelinedSha256::PipelinedSha256()
    : slots_(kDigestRingSlots, std::vector<std::uint8_t>(kDigestSlotBytes)),
      lengths_(kDigestRingSlots, 0),
      digest_(std::in_place),
      worker_(threads::start_thread("digest", [this] { work(); })) {}

// Stopping takes priority over the queue: work() checks stop_ first, so chunks still queued are
// left unhashed.
PipelinedSha256::~PipelinedSha256() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

// Both conditions guard digest_, which the worker updates without the lock; once idle, the caller
// may replace or finish it.
void PipelinedSha256::wait_idle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return queued_ == 0 && !hashing_; });
}

void PipelinedSha256::begin() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  digest_.emplace();
}

void PipelinedSha256::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kDigestSlotBytes);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_ < slots_.size(); });
    // With head_ 15 and queued_ 2 this gives slot 17 % 16 = 1. The worker raises head_ and lowers
    // queued_ together, so the choice stays right after unlocking.
    const std::size_t slot = (head_ + queued_) % slots_.size();
    lock.unlock();
    // The slot is free until it is counted as queued; only this thread fills slots.
    std::memcpy(slots_[slot].data(), bytes.data(), take);
    lengths_[slot] = take;
    lock.lock();
    ++queued_;
    lock.unlock();
    changed_.notify_all();
    bytes = bytes.subspan(take);
  }
}

std::string PipelinedSha256::finish_hex() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  if (!digest_) digest_.emplace();
  return digest_->finish_hex();
}

void PipelinedSha256::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || queued_ > 0; });
    if (stop_) return;
    const std::size_t slot = head_;
    hashing_ = true;
    lock.unlock();
    digest_->update(std::span<const std::uint8_t>(slots_[slot].data(), lengths_[slot]));
    lock.lock();
    hashing_ = false;
    head_ = (head_ + 1) % slots_.size();
    // The slot counts as queued until its hash is done, which keeps update() from overwriting it
    // meanwhile.
    --queued_;
    changed_.notify_all();
  }
}

SizedSha256::SizedSha256(std::uint64_t size, std::shared_ptr<PipelinedSha256>& pipeline) {
  if (size < kPipelinedDigestFrom) return;
  if (!pipeline) pipeline = std::make_shared<PipelinedSha256>();
  // A plain pointer: the caller's shared_ptr must keep the pipeline alive while this object is
  // used.
  pipelined_ = pipeline.get();
  pipelined_->begin();
}

void SizedSha256::update(std::span<const std::uint8_t> bytes) {
  if (pipelined_ != nullptr) {
    pipelined_->update(bytes);
  } else {
    inline_.update(bytes);
  }
}

std::string SizedSha256::finish_hex() { return pipelined_ != nullptr ? pipelined_->finish_hex() : inline_.finish_hex(); }

}  // namespace vlm::util
