// Reading and writing described records (see core/json/describe.hpp for how to describe one).
//
// Reading is strict: keys match exactly, a key given twice is refused, a required key must be
// present, only whitespace may follow the top value, and at most 127 arrays and objects may nest.
// Error texts and positions are those documented in core/json/read_error.hpp.
//
// Writing has three forms from one description: the compact text, the value form (a
// nlohmann::json whose objects keep keys in ascending byte order), and the SHA-256 of the compact
// text, computed while the text is produced without ever holding it.
//
// Supported member types: bool, std::string, fixed-width integers, double, std::optional<T>,
// std::vector<T>, std::array<T, N> (exactly N values), std::map<std::string, T>, nlohmann::json,
// RawJson, and described enums, records, tagged and untagged unions and converted types, nested
// freely. Nothing here touches disk or shared state; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "core/json/detail/codec.hpp"
#include "core/json/read_error.hpp"

namespace vlm::json {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Reads one T from a whole JSON text.
template <class T>
std::expected<T, ReadError> read(std::string_view text) {
  T out{};
  auto body = [](detail::Source& src, void* context) { return detail::read_value(src, *static_cast<T*>(context)); };
  if (auto status = detail::read_text(text, body, &out); !status) return std::unexpected(std::move(status.error()));
  return out;
}

// As read(), with the failure as the application's Json error carrying the display text.
template <class T>
Result<T> read_record(std::string_view text) {
  auto value = read<T>(text);
  if (!value) return fail(AppError::json(value.error().display()));
  return std::move(*value);
}

// Reads one T from an in-memory value by the same rules; errors carry no position.
template <class T, class Json = nlohmann::json>
std::expected<T, ReadError> from_value(const Json& value) {
  T out{};
  auto body = [](detail::Source& src, void* context) { return detail::read_value(src, *static_cast<T*>(context)); };
  if (auto status = detail::read_tree(value, body, &out); !status) return std::unexpected(std::move(status.error()));
  return out;
}

// An enum value from a stored text (a database column): the text must be one of the value names
// exactly, else "unknown variant `x`, expected ..." without a place.
template <class T>
requires detail::DescribedEnum<T> std::expected<T, ReadError> enum_from_text(std::string_view text) {
  const auto names = detail::enum_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<T>(i);
  }
  return std::unexpected(detail::unknown_variant_error(text, names));
}

// As from_value(), with the failure as the application's Json error carrying the reader's text.
template <class T, class Json = nlohmann::json>
Result<T> record_from_value(const Json& value) {
  auto record = from_value<T, Json>(value);
  if (!record) return fail(AppError::json(record.error().display()));
  return std::move(*record);
}

// Appends the compact text of `value` to `out`.
template <class T>
void write_to(std::string& out, const T& value) {
  detail::StringSink sink(out);
  detail::Writer writer(sink);
  detail::write_value(writer, value);
}

template <class T>
std::string write(const T& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// The value form; it holds exactly what the compact text holds.
template <class T, class Json = nlohmann::json>
Json to_value(const T& value) {
  Json out;
  detail::compact_to_value(write(value), out);
  return out;
}

// SHA-256 of exactly the bytes write() would produce, streamed as they are produced.
template <class T>
Sha256Digest sha256_digest(const T& value) {
  detail::DigestSink sink;
  detail::Writer writer(sink);
  detail::write_value(writer, value);
  return sink.finish();
}

}  // namespace vlm::json
