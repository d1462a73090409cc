// The reading side as the record templates see it: one pull interface with two implementations,
// a text reader (which knows positions) and a tree reader (over an in-memory value or over the
// members of a tagged object that were set aside). Only the record templates of codec.hpp use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json/read_error.hpp"

namespace vlm::json::detail {

template <class T>
using Expected = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

// The expected-type text of a plain object.
inline constexpr std::string_view kExpectingMap = "a map";

// A record may be written as an object or as an array of its values in declaration order.
enum class Form : std::uint8_t { Map, Seq };

// A JSON number as the reader classifies it: a non-negative integer is unsigned, a negative one
// signed, anything with a fraction or exponent (or too long for 64 bits) a float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// An enum value as read: its text, and whether it came as {"value":null}.
struct EnumToken {
  std::string name;
  bool object_form = false;
};

class Source;

// Values read whole and kept, to be read again: an untagged union tries each alternative on one
// kept value, and a record with flattened members keeps the members it does not take itself.
class Buffer {
 public:
  Buffer();
  ~Buffer();
  Buffer(Buffer&&) noexcept;
  Buffer& operator=(Buffer&&) noexcept;

  // A fresh reader over the kept value (set by Source::buffer_value).
  std::unique_ptr<Source> value_reader() const;
  // Adds `value`'s kept value as a member of the kept object, after those added before.
  void append_member(std::string key, Buffer value);
  // A reader over an object of the kept members whose key is one of `keys`, which are taken out
  // (a flattened record takes its own keys).
  std::unique_ptr<Source> take_members(std::span<const std::string_view> keys);
  // A reader over an object of every member not taken yet.
  std::unique_ptr<Source> remaining_members() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A tagged object after its tag was read: the alternative and a reader over the other members.
struct TaggedContent {
  std::size_t index = 0;
  std::unique_ptr<Source> rest;
};

class Source {
 public:
  virtual ~Source();

  virtual Status read_bool(bool& out) = 0;
  virtual Status read_string(std::string& out) = 0;
  // Any JSON number; another value fails with "invalid type: ..., expected <expecting>".
  virtual Expected<Number> read_number(std::string_view expecting) = 0;
  // True when the next value is null (and consumes it); otherwise nothing is consumed.
  virtual Expected<bool> read_null() = 0;
  virtual Status read_any(nlohmann::json& out) = 0;
  // Passes over one value of any kind.
  virtual Status skip() = 0;

  // Containers: begin, then next_element / next_key + begin_value until false, then end().
  virtual Expected<Form> begin_struct(std::string_view expecting) = 0;
  virtual Status begin_seq() = 0;
  // An object; another value fails with "invalid type: ..., expected <expecting>".
  virtual Status begin_map_as(std::string_view expecting) = 0;
  Status begin_map() { return begin_map_as(kExpectingMap); }
  virtual Expected<bool> next_element() = 0;
  virtual Expected<bool> next_key(std::string& key) = 0;
  virtual Status begin_value() = 0;
  // Closes the container begun last. `inner` is the outcome of reading its content: its error
  // wins over any error of the closing itself, and an error without a place gets the place the
  // reader reached after the closing (as the deserializer we match does).
  virtual Status end(Form form, Status inner) = 0;

  virtual Expected<EnumToken> begin_enum() = 0;
  virtual Status end_enum(const EnumToken& token) = 0;

  // Reads the next value whole into `out`.
  virtual Status buffer_value(Buffer& out) = 0;

  // Reads a whole tagged object (or, when `array_form`, its array form), matching the tag against
  // `names`. Any other value is refused as an invalid type naming `expecting`.
  virtual Expected<TaggedContent> read_tagged(std::string_view tag, std::string_view expecting,
                                              std::span<const std::string_view> names, bool array_form) = 0;

  // Gives an error found by the caller (a value out of range, an unknown enum text) the place the
  // reader stands at now. The tree reader has no places and returns the error unchanged.
  virtual ReadError fix(ReadError error) = 0;
};

// Error texts the record templates raise; they carry no place until fixed.
ReadError missing_field_error(std::string_view key);
ReadError duplicate_field_error(std::string_view key);
ReadError unknown_field_error(std::string_view key, std::span<const std::string_view> expected);
ReadError unknown_variant_error(std::string_view value, std::span<const std::string_view> expected);
// "invalid length <len>, expected struct Name with N elements".
ReadError record_length_error(std::size_t len, std::string_view expecting, std::size_t count);
// "invalid length <len>, expected an array of length N".
ReadError fixed_array_length_error(std::size_t len, std::size_t count);
// "data did not match any variant of untagged enum <name>".
ReadError untagged_mismatch_error(std::string_view name);

// Range checks of the integer and float visitors ("invalid value: integer `-1`, expected u32").
Expected<std::uint64_t> number_to_unsigned(const Number& n, std::uint64_t max, std::string_view expecting);
Expected<std::int64_t> number_to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expecting);
double number_to_double(const Number& n);

}  // namespace vlm::json::detail
