// A byte budget shared by every buffer of one outside reply (line and event buffers of an event
// stream, the text, reasoning and tool calls assembled from it), so that a hostile or broken
// service cannot make the program hold more than the machine can spare. Pure; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::http {

class ReplyMemory {
 public:
  // `exceeded` is the error every failed reservation reports.
  ReplyMemory(std::uint64_t limit, AppError exceeded) : limit_(limit), exceeded_(std::move(exceeded)) {}
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t reserved() const { return reserved_.load(); }
  std::uint64_t remaining() const;
  // Takes `bytes` of the budget, or nothing (false) when fewer remain.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  const AppError& exceeded() const { return exceeded_; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> reserved_{0};
  AppError exceeded_;
};

// Holds a reservation for as long as it lives (the memory a parse of a text may take).
class ReplyReservation {
 public:
  ReplyReservation(ReplyMemory& memory, std::uint64_t bytes);
  ~ReplyReservation();
  ReplyReservation(const ReplyReservation&) = delete;
  ReplyReservation& operator=(const ReplyReservation&) = delete;
  bool held() const { return held_; }

 private:
  ReplyMemory& memory_;
  std::uint64_t bytes_;
  bool held_;
};

// Appends `bytes` to `buffer`. When its capacity is too small, the growth (twice the capacity or
// what is needed, whichever is more, but no more than remains) is reserved first; the buffer's
// capacity is what it holds of the budget. Fails with `memory.exceeded()` when what remains
// cannot cover the growth needed.
Status check_reply_memory(ReplyMemory& memory, std::string& buffer, std::string_view bytes);

// Empties `buffer`; one that grew past `keep_bytes` gives its memory back to the budget.
void clear_reply_buffer(ReplyMemory& memory, std::string& buffer, std::size_t keep_bytes = 65536);

}  // namespace vlm::http
