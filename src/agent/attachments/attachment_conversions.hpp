// The chat-attachment conversions of every window, keyed by window label and conversion id: a
// slot is pending from its registration until the bytes arrive (for at most 60 seconds), then
// converting with a cancellation token until the conversion ends. At most 64 slots. In memory
// only; copies share one table, whose lock is held only for the table operations, never across a
// wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::attachments {

inline constexpr std::size_t kMaxConversionSlots = 64;
inline constexpr std::chrono::seconds kPendingLifetime{60};
inline constexpr std::string_view kConversionIdText = "附件转换标识无效。";
inline constexpr std::string_view kConversionIdUsedText = "附件转换标识已使用。";
inline constexpr std::string_view kTooManyConversionsText = "等待转换的附件过多，请移除不需要的附件后重试。";
inline constexpr std::string_view kConversionRunningText = "此附件已提交转换。";

// A conversion id in its canonical (lower-case hyphenated) form: exactly 36 characters of a UUID
// in either case; else Invalid "附件转换标识无效。".
Result<std::string> parse_conversion_id(std::string_view text);

struct ConversionKey {
  std::string window;
  std::string id;  // canonical form

  auto operator<=>(const ConversionKey&) const = default;
};

class AttachmentConversions;

// What a running conversion holds. Ending it (destruction) cancels the token and removes the slot.
class ConversionClaim {
 public:
  ConversionClaim(ConversionClaim&& other) noexcept = default;
  ConversionClaim(const ConversionClaim&) = delete;
  ~ConversionClaim();

  std::stop_token token() const { return source_.get_token(); }

 private:
  friend class AttachmentConversions;
  struct Table;
  ConversionClaim(std::shared_ptr<Table> table, ConversionKey key, std::stop_source source)
      : table_(std::move(table)), key_(std::move(key)), source_(std::move(source)) {}

  std::shared_ptr<Table> table_;
  ConversionKey key_;
  std::stop_source source_;
};

class AttachmentConversions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AttachmentConversions();

  // Registers a pending slot. Conflict "等待转换的附件过多，请移除不需要的附件后重试。" while 64
  // slots remain after the expired pending ones went; Conflict "附件转换标识已使用。" for a key
  // already there.
  Status begin_conversion(const ConversionKey& key) const;
  // Turns the pending slot into a converting one. Cancelled for an absent or expired slot;
  // Conflict "此附件已提交转换。" while it converts.
  Result<ConversionClaim> claim_conversion(const ConversionKey& key) const;
  // A converting slot has its token cancelled (the conversion removes it); a pending one goes.
  void cancel_conversion(const ConversionKey& key) const;
  // Cancels every converting slot of the window and removes its pending ones.
  void cancel_window(std::string_view window) const;

  std::size_t count() const;

#ifdef VLM_TEST_BUILD
  // Replaces the clock that stamps and ages pending slots.
  void set_clock_for_tests(Clock clock) const;
#endif

 private:
  std::shared_ptr<ConversionClaim::Table> table_;
};

// The window's conversions end when the window goes.
void cancel_window_conversions(const AttachmentConversions& conversions, const std::string& window);

}  // namespace vlm::attachments
