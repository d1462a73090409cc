/*
 * Cuts incoming chunks into lines and gathers the lines into events. feed wraps its handler for
 * feed_checked, which finds line ends and passes each whole line to line(); that fills event_
 * until a blank line delivers it. The unfinished line, the gathered event and the after_cr_ flag
 * carry over between calls, so chunks must be fed in stream order.
 */
#include "web/http/sse_reader.hpp"

#include "core/util/utf8.hpp"

namespace vlm::http {

SseReader::SseReader(std::size_t budget_bytes, SseLines lines)
    : own_(std::in_place, budget_bytes, AppError::other(std::string(kSseBudgetExceededText))),
      memory_(&*own_),
      lines_(lines) {}

Status SseReader::feed(std::string_view chunk, const Handler& handler) {
  return feed_checked(chunk, [&](const SseEvent& event) -> Status {
    handler(event);
    return {};
  });
}

Status SseReader::feed_checked(std::string_view chunk, const CheckedHandler& handler) {
  const std::string_view line_ends = lines_ == SseLines::DataOnly ? "\n" : "\r\n";
  while (!chunk.empty()) {
    // A CR ends its line at once, so a LF that follows, perhaps only in the next chunk, must be
    // swallowed or it would read as a blank line and end the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (chunk.front() == '\n') {  // the second half of a CR LF line end
        chunk.remove_prefix(1);
        continue;
      }
    }
    const std::size_t end = chunk.find_first_of(line_ends);
    if (end == std::string_view::npos) {
      // An unfinished line waits for the next chunk.
      return check_reply_memory(*memory_, pending_, chunk);
    }
    after_cr_ = chunk[end] == '\r';
    Status done;
    // A line that lies whole within the chunk is parsed in place, without a copy or any charge for
    // pending_.
    if (pending_.empty()) {
      done = line(chunk.substr(0, end), handler);
    } else {
      if (auto ok = check_reply_memory(*memory_, pending_, chunk.substr(0, end)); !ok) return ok;
      done = line(pending_, handler);
      clear_reply_buffer(*memory_, pending_);
    }
    if (!done) return done;
    chunk.remove_prefix(end + 1);
  }
  return {};
}

Status SseReader::line(std::string_view text, const CheckedHandler& handler) {
  if (lines_ == SseLines::DataOnly) {
    if (!util::is_valid_utf8(text)) return fail(AppError::invalid(std::string(kSseUtf8Text)));
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.empty() && !text.starts_with("data:")) return {};
  }
  if (text.empty()) {
    Status delivered;
    // An event without a data line is dropped, and its type and id with it.
    if (has_data_) delivered = handler(event_);
    clear_reply_buffer(*memory_, event_.data);
    event_.type.clear();
    event_.id.clear();
    has_data_ = false;
    return delivered;
  }
  if (text.front() == ':') return {};  // a comment, often a keep-alive
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    // Only one space is removed: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The flag, not the text, tells whether a data line came before, so an empty first line still
    // counts: "data:" then "data: b" gives "\nb".
    if (has_data_) {
      if (auto ok = check_reply_memory(*memory_, event_.data, "\n"); !ok) return ok;
    }
    if (auto ok = check_reply_memory(*memory_, event_.data, value); !ok) return ok;
    has_data_ = true;
  } else if (field == "event") {
    event_.type.clear();
    return check_reply_memory(*memory_, event_.type, value);
  } else if (field == "id") {
    event_.id.clear();
    return check_reply_memory(*memory_, event_.id, value);
  }
  return {};
}

}  // namespace vlm::http
