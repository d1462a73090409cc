/*
 * Passes over one JSON value without building anything, while still checking its syntax.
 * ignore_value hands literals, numbers and strings to helpers, and tracks open arrays and objects
 * itself: the innermost in a local variable, the outer ones on a stack. They all advance the
 * reader's shared index, so after success it stands just past the value.
 */
#include "core/json/detail/text_source.hpp"

#include <optional>
#include <string>

#include "core/json/detail/messages.hpp"

namespace vlm::json::detail {

// ---------------------------------------------------------------------------------------------
// Passing over values

Status TextSource::ignore_value() {
  // Open arrays and objects, innermost last, so that nesting costs no recursion.
  std::string enclosing_stack;
  std::optional<unsigned char> enclosing;
  for (;;) {
    auto peeked = parse_whitespace();
    if (!peeked) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
    std::optional<unsigned char> opened;
    switch (*peeked) {
      case 'n':
        eat_char();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat_char();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat_char();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '-':
        eat_char();
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '"':
        eat_char();
        if (auto s = ignore_str(); !s) return s;
        break;
      case '[':
      case '{':
        // The container that was innermost becomes an outer one. In [[1],2] the second bracket
        // pushes the first, and the inner ] later pops it again as the frame for the comma.
        if (enclosing) enclosing_stack.push_back(static_cast<char>(*enclosing));
        enclosing.reset();
        eat_char();
        opened = *peeked;
        break;
      default: return std::unexpected(peek_error(msg::kExpectedValue));
    }

    // A comma counts only after a finished value. Right after an opening bracket this stays false,
    // so [,1] leaves the comma to the outer switch, which refuses it.
    bool accept_comma = false;
    unsigned char frame = 0;
    if (opened) {
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!enclosing_stack.empty()) {
      accept_comma = true;
      frame = static_cast<unsigned char>(enclosing_stack.back());
      enclosing_stack.pop_back();
    } else {
      return {};
    }

    for (;;) {
      auto c = parse_whitespace();
      if (!c) {
        return std::unexpected(peek_error(frame == '[' ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject));
      }
      if (*c == ',' && accept_comma) {
        eat_char();
        break;
      }
      const bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
        }
        break;
      }
      eat_char();
      // The frame just closed is held outside the stack, so an empty stack means the outermost
      // container has ended. Otherwise the closed container was itself a value in its parent,
      // which may now go on with a comma or close too.
      if (enclosing_stack.empty()) return {};
      frame = static_cast<unsigned char>(enclosing_stack.back());
      enclosing_stack.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
      if (*c != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
      eat_char();
      if (auto s = ignore_str(); !s) return s;
      if (auto s = parse_object_colon(); !s) return s;
    }
    enclosing = frame;
  }
}

// Expects a minus sign to be consumed already and the first digit to be unread. Nothing is
// computed, so magnitude is not checked. 12.5e3 goes from here through ignore_decimal to
// ignore_exponent.
Status TextSource::ignore_integer() {
  const unsigned char c = next_char().value_or(0);
  if (c == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(msg::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return std::unexpected(error(msg::kInvalidNumber));
  }
  const unsigned char next = peek_or_null();
  if (next == '.') return ignore_decimal();
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Status TextSource::ignore_decimal() {
  eat_char();
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    any_digit = true;
  }
  // Both 1. and 1.e5 end here, as the point needs a digit after it.
  if (!any_digit) return std::unexpected(peek_error(msg::kInvalidNumber));
  const unsigned char next = peek_or_null();
  if (next == 'e' || next == 'E') return ignore_exponent();
  return {};
}

Status TextSource::ignore_exponent() {
  eat_char();
  const unsigned char sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  // The first exponent digit is mandatory, so 1e and 1e+ fail. End of text becomes 0, which is no
  // digit.
  if (!is_digit(next_char().value_or(0))) return std::unexpected(error(msg::kInvalidNumber));
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

}  // namespace vlm::json::detail
