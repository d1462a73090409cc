/*
 * Turns a stream of characters into numbered lines, with control characters spelled out. Between
 * calls it keeps the unfinished line and whether the last character was a CR, so the input may be
 * cut anywhere. The finish call must come last, to deliver a line that no break ended.
 */
#include "mods/diagnostics/log_lines.hpp"

#include "core/util/utf8.hpp"
#include "mods/diagnostics/text_decoding.hpp"

namespace vlm::diagnostics {

void LineSplitter::end_line(std::vector<SplitLine>& out) {
  ++lines_ended_;
  out.push_back(SplitLine{lines_ended_, std::move(text_), truncated_});
  text_.clear();
  chars_ = 0;
  has_content_ = false;
  truncated_ = false;
}

void LineSplitter::push(char32_t c, std::vector<SplitLine>& out) {
  if (c == U'\n') {
    // The CR already ended this line, so the LF of a CR LF pair must not add an empty one.
    if (after_cr_) {
      after_cr_ = false;
      return;
    }
    end_line(out);
    return;
  }
  if (c == U'\r') {
    after_cr_ = true;
    end_line(out);
    return;
  }
  after_cr_ = false;
  has_content_ = true;
  if (!needs_line_escape(c)) {
    append_char(c);
    return;
  }
  // Written as \u{hex}; every character of the escape counts against the limit.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Digits are taken from the lowest up and put in front: U+001B gives 1b, and zero still gives
  // one digit.
  for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
  append_char(U'\\');
  append_char(U'u');
  append_char(U'{');
  for (char h : hex) append_char(static_cast<char32_t>(h));
  append_char(U'}');
}

void LineSplitter::append_char(char32_t c) {
  if (chars_ < max_chars_) {
    util::append_utf8(text_, c);
    ++chars_;
  } else {
    truncated_ = true;
  }
}

bool needs_line_escape(char32_t c) {
  if (c == U'\t') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void LineSplitter::push_all(std::u32string_view text, std::vector<SplitLine>& out) {
  for (char32_t c : text) push(c, out);
}

void LineSplitter::finish(std::vector<SplitLine>& out) {
  // After a closing break nothing is pending, so an input of one line and its LF gives one line,
  // not two.
  if (has_content_) end_line(out);
}

bool is_log_text_extension(std::string_view extension) {
  if (extension.size() != 3) return false;
  std::string lower;
  for (char c : extension) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "txt" || lower == "log";
}

}  // namespace vlm::diagnostics
