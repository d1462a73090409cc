#include "mods/diagnostics/log_lines.hpp"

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
  if (chars_ < max_chars_) {
    append_utf8(text_, c);
    ++chars_;
  } else {
    truncated_ = true;
  }
}

void LineSplitter::push_all(std::u32string_view text, std::vector<SplitLine>& out) {
  for (char32_t c : text) push(c, out);
}

void LineSplitter::finish(std::vector<SplitLine>& out) {
  if (has_content_) end_line(out);
}

bool is_log_text_extension(std::string_view extension) {
  if (extension.size() != 3) return false;
  std::string lower;
  for (char c : extension) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "txt" || lower == "log";
}

}  // namespace vlm::diagnostics
