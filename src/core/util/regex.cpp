// Wraps PCRE2's 8-bit interface, whose width must be defined before pcre2.h is included. A pattern
// is compiled once in the constructor; each search makes its own match data and copies the offsets
// into a Match, whose groups are cut from the subject on request. The subject's text must
// therefore outlive the Match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/util/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vlm::util {

void Regex::Free::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                            &offset, nullptr));
  if (!code_) {
    std::fprintf(stderr, "built-in pattern fails to compile at offset %zu: %.*s\n", static_cast<std::size_t>(offset),
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
}

std::optional<Regex::Match> Regex::search(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                             nullptr);
  // No match, and also a subject that is not valid UTF-8: such a text asks for nothing.
  if (rc < 0) return std::nullopt;
  Match match;
  match.subject_ = subject;
  const auto pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // Two offsets per pair, start and end, with pair 0 the whole match. They are copied because the
  // match data is freed on return.
  match.offsets_.assign(ovector, ovector + 2 * pairs);
  return match;
}

std::optional<std::string_view> Regex::Match::group(std::size_t index) const {
  // With 3 pairs there are 6 offsets: index 2 needs offset 5 and passes, index 3 would need offset
  // 7 and gives none.
  if (2 * index + 1 >= offsets_.size()) return std::nullopt;
  const auto start = offsets_[2 * index];
  const auto end = offsets_[2 * index + 1];
  if (start == PCRE2_UNSET || end == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(start, end - start);
}

std::size_t Regex::group_number(std::string_view name) const {
  // PCRE2 looks the name up as a null-terminated string, which a string_view does not promise.
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) {
    std::fprintf(stderr, "built-in pattern has no group named %s\n", key.c_str());
    std::abort();
  }
  return static_cast<std::size_t>(number);
}

}  // namespace vlm::util
