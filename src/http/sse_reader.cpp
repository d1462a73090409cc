/*
 * Cuts a byte stream into lines ending in CR, LF or CR LF and gathers their fields into one event,
 * which a blank line hands to the handler. The state outlives each call, so a chunk may end
 * anywhere, even inside a CR LF pair. An event still waiting for its blank line stays undelivered.
 */
#include "http/sse_reader.hpp"

namespace vlm::http {

Status SseReader::feed(std::string_view chunk, const Handler& handler) {
  for (char c : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the second half of a CR LF line end
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line(pending_, handler);
      pending_.clear();
    } else {
      pending_.push_back(c);
    }
    if (held() > budget_) return fail(AppError::other(std::string(kSseBudgetExceededText)));
  }
  return {};
}

void SseReader::line(std::string_view text, const Handler& handler) {
  if (text.empty()) {
    // Without a data line, the blank line discards the gathered type and id unreported.
    if (has_data_) handler(event_);
    event_ = SseEvent{};
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;  // a comment, often a keep-alive
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) event_.data.push_back('\n');
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.type = std::string(value);
  } else if (field == "id") {
    event_.id = std::string(value);
  }
}

}  // namespace vlm::http
