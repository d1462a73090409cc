// A compiled PCRE2 pattern with Unicode text and Unicode classes (\s, \b, case folding).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace vlm::util {

class Regex {
 public:
  // The patterns are constants of the program: one that does not compile is a defect and aborts.
  explicit Regex(std::string_view pattern);

  class Match {
   public:
    // The text of the whole match (0) or a group; none when the group took no part.
    std::optional<std::string_view> group(std::size_t index) const;
    std::size_t end() const { return offsets_[1]; }

   private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::size_t> offsets_;
  };

  // The leftmost match in `subject`; none when there is none or the text is not valid UTF-8.
  std::optional<Match> search(std::string_view subject) const;
  bool matches_anywhere(std::string_view subject) const { return search(subject).has_value(); }
  // The number of a named group; the name must exist in the pattern.
  std::size_t group_number(std::string_view name) const;

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

}  // namespace vlm::util
