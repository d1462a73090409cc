// Incremental reader of a text/event-stream body: bytes in, whole events out. Pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vlm::mcp_stdio {

struct SseEvent {
  std::string type;  // the "event" field; empty for the default type
  std::string data;  // the "data" lines joined by line feeds
  std::string id;
};

class SseParser {
 public:
  using Handler = std::function<void(const SseEvent&)>;
  // Consumes a chunk; calls `handler` for each event that the chunk completes.
  void feed(std::string_view chunk, const Handler& handler);

 private:
  void line(std::string_view text, const Handler& handler);

  std::string pending_;
  SseEvent event_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

}  // namespace vlm::mcp_stdio
