// Splitting decoded log text into numbered lines, one character at a time so a line may run
// across chunks and pages: LF, CR and CR LF end a line; a line keeps at most a set number of
// characters (an escaped control character counts with every character of its escape) and is
// marked cut beyond that. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::diagnostics {

struct SplitLine {
  std::uint64_t number = 0;
  std::string text;  // UTF-8
  bool truncated = false;
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_chars) : max_chars_(max_chars) {}

  // Feeds one character; a finished line is appended to `out`.
  void push(char32_t c, std::vector<SplitLine>& out);
  void push_all(std::u32string_view text, std::vector<SplitLine>& out);
  // At the end of the input: the last line, when it holds anything and no break ended it.
  void finish(std::vector<SplitLine>& out);

  std::uint64_t lines_ended() const { return lines_ended_; }
  bool has_content() const { return has_content_; }

 private:
  void end_line(std::vector<SplitLine>& out);
  void append_char(char32_t c);

  std::size_t max_chars_;
  std::string text_;
  std::size_t chars_ = 0;
  bool has_content_ = false;
  bool truncated_ = false;
  bool after_cr_ = false;
  std::uint64_t lines_ended_ = 0;
};

// Control characters other than tab, U+007F-U+009F and the bidirectional controls are written
// into a line as \u{hex}.
bool needs_line_escape(char32_t c);

// "txt" and "log" in any ASCII letter case.
bool is_log_text_extension(std::string_view extension);

}  // namespace vlm::diagnostics
