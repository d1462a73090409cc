// Incremental reader of a text/event-stream body: bytes in, whole events out, within a memory
// budget so that a server cannot make us hold an endless line or event. Pure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "web/http/reply_memory.hpp"

namespace vlm::http {

inline constexpr std::size_t kDefaultSseBudgetBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kSseBudgetExceededText = "事件流超过内存限制";
inline constexpr std::string_view kSseUtf8Text = "SSE UTF-8 无效";

// How the reader tells lines and fields apart.
enum class SseLines {
  // The event-stream format: a line ends at CR, LF or CR LF; the "data", "event" and "id" fields
  // are read.
  Standard,
  // The streams of the chat-completions services: a line ends at a line feed only and loses its
  // trailing carriage returns, every line must be UTF-8 (Invalid "SSE UTF-8 无效"), and only the
  // lines that start with "data:" count; every other line is passed over.
  DataOnly,
};

struct SseEvent {
  std::string type;  // the "event" field; empty for the default type
  std::string data;  // the "data" lines joined by line feeds
  std::string id;
};

class SseReader {
 public:
  using Handler = std::function<void(const SseEvent&)>;
  // A handler that may fail: its error ends the feed and the reader is spent.
  using CheckedHandler = std::function<Status(const SseEvent&)>;
  // A budget of its own: the unfinished line plus the event being gathered; past it, Other
  // "事件流超过内存限制".
  explicit SseReader(std::size_t budget_bytes = kDefaultSseBudgetBytes, SseLines lines = SseLines::Standard);
  // The line and event buffers count against `memory`, shared with whatever the caller builds
  // from the events; past it, the budget's own error.
  explicit SseReader(ReplyMemory& memory, SseLines lines = SseLines::Standard) : memory_(&memory), lines_(lines) {}
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // Consumes a chunk; calls `handler` for each event that the chunk completes.
  Status feed(std::string_view chunk, const Handler& handler);
  Status feed_checked(std::string_view chunk, const CheckedHandler& handler);

 private:
  Status line(std::string_view text, const CheckedHandler& handler);

  std::optional<ReplyMemory> own_;
  ReplyMemory* memory_;
  SseLines lines_ = SseLines::Standard;
  std::string pending_;
  SseEvent event_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

}  // namespace vlm::http
