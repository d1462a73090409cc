// Internal to the json module: the pull reader over a JSON text. Its parts live in
// text_source.cpp (positions, containers, whole values), text_strings.cpp, text_numbers.cpp and
// text_skip.cpp (passing over values).
//
// It walks the text once, without building a tree, so every error can name the exact byte where
// reading stopped. Its structure follows the deserializer whose texts and positions we reproduce:
// which byte is consumed before an error is raised decides the reported column, so the order of
// "look", "consume" and "fail" below is deliberate.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/detail/content.hpp"
#include "core/json/detail/source.hpp"

namespace vlm::json::detail {

// Arrays and objects may nest 127 deep; the 128th level is refused.
inline constexpr int kRecursionLimit = 128;
// Bytes below this are control characters, which a string may hold only escaped.
inline constexpr unsigned char kFirstNonControl = 0x20;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Only these four count as blanks between tokens.
inline bool is_json_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

class TextSource final : public Source {
 public:
  // `depth_limited` is false only for re-reading text this module wrote itself.
  explicit TextSource(std::string_view text, bool depth_limited = true);

  // After the top value only whitespace may follow.
  Status finish();
  // The byte the reader stands at.
  std::size_t position() const { return index_; }
  // Any value, as a tree that keeps members in order (used for set-aside members and plain values).
  Status parse_content(Content& out);

  Status read_bool(bool& out) override;
  Status read_string(std::string& out) override;
  Expected<Number> read_number(std::string_view expecting) override;
  Expected<bool> read_null() override;
  Status read_any(nlohmann::json& out) override;
  Status skip() override;
  Expected<Form> begin_struct(std::string_view expecting) override;
  Status begin_seq() override;
  Status begin_map_as(std::string_view expecting) override;
  Expected<bool> next_element() override;
  Expected<bool> next_key(std::string& key) override;
  Status begin_value() override;
  Status end(Form form, Status inner) override;
  Expected<EnumToken> begin_enum() override;
  Status end_enum(const EnumToken& token) override;
  Status buffer_value(Buffer& out) override;
  Expected<TaggedContent> read_tagged(std::string_view tag, std::string_view expecting,
                                      std::span<const std::string_view> names, bool array_form) override;
  ReadError fix(ReadError error) override;

 private:
  // Positions.
  ReadError error(std::string_view message) const;
  ReadError peek_error(std::string_view message) const;
  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  std::optional<unsigned char> next_char();
  void eat_char() { ++index_; }
  std::optional<unsigned char> parse_whitespace();

  // Nesting.
  Status enter_container();
  void leave_container() { ++remaining_depth_; }
  void open(Form form);
  Status close(Form form, Status inner);
  Status end_seq();
  Status end_map();

  // Scalars.
  Status parse_ident(std::string_view rest);
  Status parse_object_colon();
  Status parse_str(std::string& out);
  Expected<std::uint16_t> decode_hex_escape();
  Status parse_escape(std::string& out);
  Status parse_unicode_escape(std::string& out);
  Expected<Number> parse_integer(bool positive);
  Expected<Number> parse_number(bool positive, std::uint64_t significand);
  Expected<double> parse_decimal(bool positive, std::uint64_t significand, int exponent_before_point);
  Expected<double> parse_exponent(bool positive, std::uint64_t significand, int starting_exponent);
  Expected<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent);
  Expected<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent);
  Expected<double> parse_long_integer(bool positive, std::uint64_t significand);
  Expected<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  ReadError peek_invalid_type(std::string_view expecting);
  Expected<std::size_t> read_identifier(std::span<const std::string_view> names);

  // Passing over a value: lighter checks than reading (no depth limit, no range checks, no
  // surrogate pairing, no UTF-8 check), as in the deserializer we match.
  Status ignore_value();
  Status ignore_integer();
  Status ignore_decimal();
  Status ignore_exponent();
  Status ignore_str();
  Status ignore_escape();

  Status read_seq_content(Content& out);
  Status read_map_content(Content& out);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
  bool depth_limited_;
  // One flag per open container: true until its first element or key was announced.
  std::vector<bool> first_;
};

}  // namespace vlm::json::detail
