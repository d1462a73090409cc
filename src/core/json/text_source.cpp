/*
 * Reads JSON values on request from a text, moving one index forward and choosing each step by the
 * next byte after whitespace. A container is opened by one of the begin calls, walked with
 * next_element, or with next_key and begin_value, and finished by end with the same form. Two
 * pieces of state follow the nesting: a depth count, and a stack of flags telling whether the
 * first item is still to come. When a value must be kept before its use is known, parse_content
 * builds it as a tree, which serves buffers, generic JSON and tagged objects.
 */
#include "core/json/detail/text_source.hpp"

#include <algorithm>
#include <utility>

#include "core/json/detail/messages.hpp"

namespace vlm::json::detail {
namespace {

// Keeps the node's kind in step with the number's own kind, since both are stored.
void set_number(Content& out, const Number& n) {
  out.number = n;
  switch (n.kind) {
    case Number::Kind::Unsigned: out.kind = Content::Kind::Unsigned; break;
    case Number::Kind::Signed: out.kind = Content::Kind::Signed; break;
    case Number::Kind::Float: out.kind = Content::Kind::Float; break;
  }
}

}  // namespace

TextSource::TextSource(std::string_view text, bool depth_limited) : text_(text), depth_limited_(depth_limited) {}

// ---------------------------------------------------------------------------------------------
// Positions: an error "at the index" names the bytes before the reader's index; a "peek error"
// names one byte further, as if the byte looked at had been consumed.

ReadError TextSource::error(std::string_view message) const { return error_at(text_, index_, message); }

// The cap matters at the end of the text, where there is no byte to count. In a text of 5 bytes,
// index 2 gives position 3, but index 5 stays 5.
ReadError TextSource::peek_error(std::string_view message) const {
  return error_at(text_, std::min(text_.size(), index_ + 1), message);
}

// Only an error without a position gets one, so the place recorded by an inner read survives
// however many callers pass it on.
ReadError TextSource::fix(ReadError error) {
  if (error.has_position()) return error;
  return error_at(text_, index_, error.message);
}

// The empty result keeps the end of the text distinct from a zero byte. The cast keeps bytes from
// 0x80 up from turning negative where char is signed.
std::optional<unsigned char> TextSource::peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

// Merges the end of the text with a zero byte, so it suits only tests where both mean "no match",
// such as looking for another digit.
unsigned char TextSource::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> TextSource::next_char() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// The byte returned is still unread. That is why callers report problems with it through
// peek_error, and must call eat_char before going past it.
std::optional<unsigned char> TextSource::parse_whitespace() {
  for (;;) {
    auto c = peek();
    if (!c || !is_json_whitespace(*c)) return c;
    eat_char();
  }
}

// To be called after the top-level value: only whitespace may follow. For "1 2" the error names
// the 2.
Status TextSource::finish() {
  if (parse_whitespace()) return std::unexpected(peek_error(msg::kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Containers

Status TextSource::enter_container() {
  // The count drops before the test, so the container that brings it to zero is refused. With 3
  // left, two nested levels open and the third fails. Callers do this before eating the bracket,
  // so the error points at the bracket.
  --remaining_depth_;
  if (depth_limited_ && remaining_depth_ == 0) return std::unexpected(peek_error(msg::kRecursionLimitExceeded));
  return {};
}

// Each open container has one flag here, pushed by open and popped by end. next_element and
// next_key use the last one, so they may run only between those two calls.
void TextSource::open(Form) { first_.push_back(true); }

Status TextSource::end(Form form, Status inner) {
  leave_container();
  first_.pop_back();
  // The closing is attempted even after a failure inside: an error without a place is then
  // placed after it, which is where the deserializer we match reports such errors.
  Status closing = form == Form::Seq ? end_seq() : end_map();
  // The failure inside wins over the failure to close. In [1 2] the element loop misses a comma
  // and the closing step finds trailing characters; the missing comma is reported.
  if (!inner) return std::unexpected(fix(std::move(inner.error())));
  if (!closing) return std::unexpected(fix(std::move(closing.error())));
  return {};
}

// Also catches a caller that stopped before the last element: after reading only the 1 of [1,2],
// the comma is passed and the 2 is reported as trailing characters.
Status TextSource::end_seq() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  if (*c == ']') {
    eat_char();
    return {};
  }
  if (*c == ',') {
    eat_char();
    auto next = parse_whitespace();
    if (next && *next == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  }
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

Status TextSource::end_map() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*c == '}') {
    eat_char();
    return {};
  }
  // Unlike in end_seq, a comma is reported at once, without looking at what follows it.
  if (*c == ',') return std::unexpected(peek_error(msg::kTrailingComma));
  return std::unexpected(peek_error(msg::kTrailingCharacters));
}

// Accepts a structure written as an array or as an object. The form returned tells the caller
// whether to walk it with next_element or next_key, and must be handed back to end.
Expected<Form> TextSource::begin_struct(std::string_view expecting) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '[' && *c != '{') return std::unexpected(peek_invalid_type(expecting));
  if (auto s = enter_container(); !s) return std::unexpected(std::move(s.error()));
  eat_char();
  const Form form = *c == '[' ? Form::Seq : Form::Map;
  open(form);
  return form;
}

// A failure returns before open, so no flag has been pushed and end must not be called for it.
Status TextSource::begin_seq() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '[') return std::unexpected(peek_invalid_type(expecting::kSequence));
  if (auto s = enter_container(); !s) return s;
  eat_char();
  open(Form::Seq);
  return {};
}

Status TextSource::begin_map_as(std::string_view expecting) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '{') return std::unexpected(peek_invalid_type(expecting));
  if (auto s = enter_container(); !s) return s;
  eat_char();
  open(Form::Map);
  return {};
}

// True leaves the index on the first byte of the element; false leaves the ] unread for end. In
// [1,2] the first call stops at 1, the second eats the comma and stops at 2, and the third returns
// false.
Expected<bool> TextSource::next_element() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingList));
  if (*c == ']') return false;
  // The first element has no comma before it. In [,1] this still returns true, and the comma then
  // fails as a value.
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error(msg::kExpectedListCommaOrEnd));
  eat_char();
  auto next = parse_whitespace();
  if (!next) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*next == ']') return std::unexpected(peek_error(msg::kTrailingComma));
  return true;
}

// Stops just after the closing quote of the key, so begin_value must pass the colon before the
// value is read. On false the key keeps its previous content and the } stays unread for end.
Expected<bool> TextSource::next_key(std::string& key) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*c == '}') return false;
  if (first_.back()) {
    first_.back() = false;
    if (*c != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
  } else if (*c == ',') {
    eat_char();
    auto next = parse_whitespace();
    if (!next) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
    // The check comes after the comma is eaten, so {"a":1,} is told apart from a plain end of the
    // object.
    if (*next == '}') return std::unexpected(peek_error(msg::kTrailingComma));
    if (*next != '"') return std::unexpected(peek_error(msg::kKeyMustBeAString));
  } else {
    return std::unexpected(peek_error(msg::kExpectedObjectCommaOrEnd));
  }
  eat_char();
  if (auto s = parse_str(key); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status TextSource::begin_value() { return parse_object_colon(); }

Status TextSource::parse_object_colon() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingObject));
  if (*c != ':') return std::unexpected(peek_error(msg::kExpectedColon));
  eat_char();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scalars

Status TextSource::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter. A wrong byte is consumed before it is compared, so
  // the error position includes it. What follows the word is not examined: in "nullx" the x is
  // left for the next read.
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return std::unexpected(error(msg::kEofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(msg::kExpectedIdent));
  }
  return {};
}

// The result is set before the rest of the word is checked, so it means something only when the
// call succeeds: "trx" sets true and then fails.
Status TextSource::read_bool(bool& out) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c == 't') {
    eat_char();
    out = true;
    return parse_ident("rue");
  }
  if (*c == 'f') {
    eat_char();
    out = false;
    return parse_ident("alse");
  }
  return std::unexpected(peek_invalid_type(expecting::kBoolean));
}

Status TextSource::read_string(std::string& out) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '"') return std::unexpected(peek_invalid_type(expecting::kString));
  eat_char();
  return parse_str(out);
}

// The sign is eaten here and passed on as a flag, so parse_integer starts at the first digit in
// both cases.
Expected<Number> TextSource::read_number(std::string_view expecting) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c == '-') {
    eat_char();
    return parse_integer(false);
  }
  if (is_digit(*c)) return parse_integer(true);
  return std::unexpected(peek_invalid_type(expecting));
}

// False covers both another value and the end of the text. Nothing but whitespace is consumed
// then, so the caller can go on to read the value, and that read reports a missing one.
Expected<bool> TextSource::read_null() {
  auto c = parse_whitespace();
  if (!c || *c != 'n') return false;
  eat_char();
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// Goes through a complete tree first, so the output is not touched when parsing fails.
Status TextSource::read_any(nlohmann::json& out) {
  Content content;
  if (auto s = parse_content(content); !s) return s;
  content_to_json(content, out);
  return {};
}

Status TextSource::skip() { return ignore_value(); }

// Reads the scalar it complains about, so that the message can name it and the position falls
// after it: asking for a boolean at 12 gives an error placed after the 2. A malformed scalar
// returns its own syntax error instead, so "nul" is not called a type mismatch.
ReadError TextSource::peek_invalid_type(std::string_view expecting) {
  ReadError err;
  switch (peek_or_null()) {
    case 'n':
      eat_char();
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      err = invalid_type(unexpected::kNull, expecting);
      break;
    case 't':
      eat_char();
      if (auto s = parse_ident("rue"); !s) return std::move(s.error());
      err = invalid_type(unexpected_bool(true), expecting);
      break;
    case 'f':
      eat_char();
      if (auto s = parse_ident("alse"); !s) return std::move(s.error());
      err = invalid_type(unexpected_bool(false), expecting);
      break;
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return std::move(n.error());
      err = invalid_type(unexpected_number(*n), expecting);
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto n = parse_integer(true);
      if (!n) return std::move(n.error());
      err = invalid_type(unexpected_number(*n), expecting);
      break;
    }
    case '"': {
      eat_char();
      std::string text;
      if (auto s = parse_str(text); !s) return std::move(s.error());
      err = invalid_type(unexpected_string(text), expecting);
      break;
    }
    // An array or object is named without being consumed.
    case '[': err = invalid_type(unexpected::kSequence, expecting); break;
    case '{': err = invalid_type(unexpected::kMap, expecting); break;
    default: return peek_error(msg::kExpectedValue);
  }
  return fix(std::move(err));
}

// ---------------------------------------------------------------------------------------------
// Whole values as trees

Status TextSource::buffer_value(Buffer& out) { return parse_content(out.impl().content); }

// Expects an empty node, because items and entries are appended and never cleared. It recurses
// through the two content readers, one level for each nested container, with enter_container as
// the brake when depth is limited.
Status TextSource::parse_content(Content& out) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  switch (*c) {
    case 'n':
      eat_char();
      out.kind = Content::Kind::Null;
      return parse_ident("ull");
    case 't':
    case 'f':
      eat_char();
      out.kind = Content::Kind::Bool;
      out.boolean = *c == 't';
      return parse_ident(*c == 't' ? "rue" : "alse");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = *c != '-';
      if (!positive) eat_char();
      auto n = parse_integer(positive);
      if (!n) return std::unexpected(std::move(n.error()));
      set_number(out, *n);
      return {};
    }
    case '"':
      eat_char();
      out.kind = Content::Kind::String;
      return parse_str(out.text);
    case '[': {
      if (auto s = enter_container(); !s) return s;
      eat_char();
      open(Form::Seq);
      // The elements are read while the argument is evaluated, so end runs afterwards and finds
      // the index at the closing bracket, or where reading failed.
      return end(Form::Seq, read_seq_content(out));
    }
    case '{': {
      if (auto s = enter_container(); !s) return s;
      eat_char();
      open(Form::Map);
      return end(Form::Map, read_map_content(out));
    }
    default: return std::unexpected(peek_error(msg::kExpectedValue));
  }
}

Status TextSource::read_seq_content(Content& out) {
  out.kind = Content::Kind::Seq;
  for (;;) {
    auto more = next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // The reference to the new item stays valid during the recursion, since nested values are
    // appended to the item's own lists and not to this one.
    if (auto s = parse_content(out.items.emplace_back()); !s) return s;
  }
}

Status TextSource::read_map_content(Content& out) {
  out.kind = Content::Kind::Map;
  std::string key;
  for (;;) {
    auto more = next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = begin_value(); !s) return s;
    // Entries keep the order of the text, and repeated keys are all kept: {"a":1,"a":2} gives two
    // entries. The key is copied because next_key reuses the same string.
    ContentEntry& entry = out.entries.emplace_back();
    entry.key = key;
    if (auto s = parse_content(entry.value); !s) return s;
  }
}

// ---------------------------------------------------------------------------------------------
// Enums and tagged objects

Expected<std::size_t> TextSource::read_identifier(std::span<const std::string_view> names) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '"') return std::unexpected(peek_invalid_type(expecting::kVariantIdentifier));
  eat_char();
  std::string name;
  if (auto s = parse_str(name); !s) return std::unexpected(std::move(s.error()));
  // The result is a position in names, so the caller's order of names carries meaning. If a name
  // were listed twice, the first would win.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(fix(unknown_variant_error(name, names)));
}

// Takes a variant written as "name" or as an object whose only key is the name. The object form
// returns with the object still open and its depth level held, so end_enum must follow. No
// first-item flag is pushed, so next_key and end do not fit here.
Expected<EnumToken> TextSource::begin_enum() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  EnumToken token;
  if (*c == '"') {
    eat_char();
    if (auto s = parse_str(token.name); !s) return std::unexpected(std::move(s.error()));
    return token;
  }
  if (*c != '{') return std::unexpected(peek_error(msg::kExpectedValue));
  // {"value":null}
  if (auto s = enter_container(); !s) return std::unexpected(std::move(s.error()));
  eat_char();
  token.object_form = true;
  auto k = parse_whitespace();
  if (!k) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*k != '"') return std::unexpected(peek_invalid_type(expecting::kVariantIdentifier));
  eat_char();
  if (auto s = parse_str(token.name); !s) return std::unexpected(std::move(s.error()));
  return token;
}

// Finishes what begin_enum left open; a bare string needs nothing more. For {"a":null} the index
// is 4 on entry, 5 after the colon, 9 after null and 10 after the brace.
Status TextSource::end_enum(const EnumToken& token) {
  if (!token.object_form) return {};
  if (auto s = parse_object_colon(); !s) return s;
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != 'n') return std::unexpected(peek_invalid_type(expecting::kUnit));
  eat_char();
  if (auto s = parse_ident("ull"); !s) return s;
  leave_container();
  auto close = parse_whitespace();
  if (!close) return std::unexpected(error(msg::kEofWhileParsingObject));
  // A second member is refused here too, as its comma is not a closing brace.
  if (*close != '}') return std::unexpected(error(msg::kExpectedValue));
  eat_char();
  return {};
}

// The tag may stand anywhere in an object, so the other members are buffered until it is known.
// With names a and b and the tag "type", {"x":1,"type":"b"} gives index 1 and a source over
// {"x":1}.
Expected<TaggedContent> TextSource::read_tagged(std::string_view tag, std::string_view expecting,
                                                std::span<const std::string_view> names, bool array_form) {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  if (*c != '{' && (*c != '[' || !array_form)) {
    if (*c == '[' || *c == '-' || is_digit(*c) || *c == '"' || *c == 'n' || *c == 't' || *c == 'f') {
      // A scalar, or an array where only the object is taken, is read whole and then refused by
      // name.
      Content scalar;
      if (auto s = parse_content(scalar); !s) return std::unexpected(std::move(s.error()));
      return std::unexpected(fix(invalid_type(describe_unexpected(scalar), expecting)));
    }
    return std::unexpected(peek_error(msg::kExpectedValue));
  }
  if (auto s = enter_container(); !s) return std::unexpected(std::move(s.error()));
  eat_char();
  const Form form = *c == '[' ? Form::Seq : Form::Map;
  open(form);

  Content rest;
  std::optional<std::size_t> index;
  auto read_members = [&]() -> Status {
    if (form == Form::Seq) {
      // The array form: the tag first, then the alternative's values.
      rest.kind = Content::Kind::Seq;
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      // An empty array has no place for the tag, so it counts as a missing field.
      if (!*more) return std::unexpected(missing_field_error(tag));
      auto found = read_identifier(names);
      if (!found) return std::unexpected(std::move(found.error()));
      index = *found;
      // Reading the tag cleared the first-item flag, so this goes on with the comma after it:
      // ["b",1,2] leaves 1 and 2 in the rest.
      return read_seq_content(rest);
    }
    rest.kind = Content::Kind::Map;
    std::string key;
    for (;;) {
      auto more = next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == tag) {
        // Checked before the second value is read, so a repeated tag is refused whatever it holds.
        // Other repeated keys go into the rest as they come.
        if (index) return std::unexpected(duplicate_field_error(tag));
        if (auto s = begin_value(); !s) return s;
        auto found = read_identifier(names);
        if (!found) return std::unexpected(std::move(found.error()));
        index = *found;
        continue;
      }
      if (auto s = begin_value(); !s) return s;
      ContentEntry& entry = rest.entries.emplace_back();
      entry.key = key;
      if (auto s = parse_content(entry.value); !s) return s;
    }
    if (!index) return std::unexpected(missing_field_error(tag));
    return {};
  };
  if (auto s = end(form, read_members()); !s) return std::unexpected(std::move(s.error()));
  // The index is set on both successful paths through read_members, as a missing tag returns an
  // error in either form; only this makes the dereference valid.
  return TaggedContent{*index, std::make_unique<TreeSource>(std::move(rest), TreeFlavor::Content)};
}

}  // namespace vlm::json::detail
