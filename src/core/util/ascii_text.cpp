/*
 * Compares and converts text byte by byte with the header's ascii_lower and ascii_upper, and
 * builds the ".env" name test on those comparisons.
 */
#include "core/util/ascii_text.hpp"

#include <algorithm>

#include "core/util/utf8.hpp"

namespace vlm::util {

namespace {

constexpr std::string_view kEnvFileName = ".env";
// The final dot keeps names such as ".envrc" from matching.
constexpr std::string_view kEnvFilePrefix = ".env.";

}  // namespace

bool is_ascii(std::string_view text) {
  // Without the cast, bytes from 0x80 up are negative where char is signed and would pass.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Both sides are folded as they are compared, so no copies are made.
  return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around.
  return text.size() >= suffix.size() && equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_env_file_name(std::string_view name) {
  // An empty name matches neither form, so it needs no test of its own.
  return is_valid_utf8(name) &&
         (equal_ignoring_ascii_case(name, kEnvFileName) || starts_with_ignoring_ascii_case(name, kEnvFilePrefix));
}

}  // namespace vlm::util
