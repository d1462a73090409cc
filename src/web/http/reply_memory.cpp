/*
 * Keeps one lock-free count of reserved bytes and ties the capacity of reply buffers to it.
 * Buffers grow through check_reply_memory, which reserves the growth before allocating it, and
 * clear_reply_buffer hands a large buffer's share back. ReplyReservation does the same for a fixed
 * amount over a scope.
 */
#include "web/http/reply_memory.hpp"

#include <algorithm>
#include <new>

namespace vlm::http {

std::uint64_t ReplyMemory::remaining() const {
  const std::uint64_t taken = reserved_.load();
  return taken >= limit_ ? 0 : limit_ - taken;
}

bool ReplyMemory::reserve(std::uint64_t bytes) {
  std::uint64_t taken = reserved_.load();
  do {
    // Comparing against the difference avoids computing taken + bytes, which could wrap for a huge
    // request.
    if (taken > limit_ || limit_ - taken < bytes) return false;
  } while (!reserved_.compare_exchange_weak(taken, taken + bytes));
  return true;
}

void ReplyMemory::release(std::uint64_t bytes) {
  std::uint64_t taken = reserved_.load();
  // Clamped so that releasing more than is reserved stops at zero instead of wrapping round.
  while (!reserved_.compare_exchange_weak(taken, taken - std::min(taken, bytes))) {
  }
}

ReplyReservation::ReplyReservation(ReplyMemory& memory, std::uint64_t bytes)
    : memory_(memory), bytes_(bytes), held_(memory.reserve(bytes)) {}

ReplyReservation::~ReplyReservation() {
  if (held_) memory_.release(bytes_);
}

Status check_reply_memory(ReplyMemory& memory, std::string& buffer, std::string_view bytes) {
  const std::size_t capacity = buffer.capacity();
  const std::size_t needed = buffer.size() + bytes.size();
  if (needed <= capacity) {
    buffer.append(bytes);
    return {};
  }
  const std::uint64_t remaining = memory.remaining();
  if (remaining < needed - capacity) return fail(memory.exceeded());
  // With capacity 15, size 10 and 10 new bytes, needed is 20 and growth is 15; if only 8 remain,
  // growth is 8 and the capacity of 23 still suffices.
  const std::uint64_t growth = std::min<std::uint64_t>(std::max(2 * capacity, needed) - capacity, remaining);
  if (!memory.reserve(growth)) return fail(memory.exceeded());
  try {
    buffer.reserve(capacity + static_cast<std::size_t>(growth));
  } catch (const std::bad_alloc&) {
    memory.release(growth);
    return fail(memory.exceeded());
  }
  // The library may round the capacity up; the extra counts too when the budget still has it.
  if (const std::size_t grown = buffer.capacity() - capacity; grown > growth) (void)memory.reserve(grown - growth);
  buffer.append(bytes);
  return {};
}

void clear_reply_buffer(ReplyMemory& memory, std::string& buffer, std::size_t keep_bytes) {
  if (buffer.capacity() > keep_bytes) {
    static const std::size_t inline_capacity = std::string().capacity();
    // The capacity an empty string starts with was never reserved, as only growth beyond it is
    // charged.
    memory.release(buffer.capacity() - inline_capacity);
    std::string().swap(buffer);
    return;
  }
  buffer.clear();
}

}  // namespace vlm::http
