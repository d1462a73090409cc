// Incremental reader of a text/event-stream body: bytes in, whole events out, within a memory
// budget so that a server cannot make us hold an endless line or event. Pure.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vlm::http {

inline constexpr std::size_t kDefaultSseBudgetBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kSseBudgetExceededText = "事件流超过内存限制";

struct SseEvent {
  std::string type;  // the "event" field; empty for the default type
  std::string data;  // the "data" lines joined by line feeds
  std::string id;
};

class SseReader {
 public:
  using Handler = std::function<void(const SseEvent&)>;
  // `budget_bytes` bounds the unfinished line plus the event being gathered.
  explicit SseReader(std::size_t budget_bytes = kDefaultSseBudgetBytes) : budget_(budget_bytes) {}
  // Consumes a chunk; calls `handler` for each event that the chunk completes. Fails with Other
  // "事件流超过内存限制" once the held bytes pass the budget; the reader is then spent.
  Status feed(std::string_view chunk, const Handler& handler);

 private:
  void line(std::string_view text, const Handler& handler);
  std::size_t held() const { return pending_.size() + event_.data.size() + event_.type.size() + event_.id.size(); }

  std::size_t budget_;
  std::string pending_;
  SseEvent event_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

}  // namespace vlm::http
