/*
 * Turns calls for values, keys and containers into compact JSON text, appended piece by piece to a
 * sink; one kind of sink hashes the bytes with SHA-256 instead of keeping them. Comma placement
 * rests on a single flag, need_comma_, which the value, key and container calls share, so no stack
 * of open containers is kept. Nothing here checks the order of calls: the caller pairs each begin
 * with its end and follows each key with exactly one value. A whole nlohmann value is written by
 * walking it through these same calls.
 */
#include "core/json/detail/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/json/detail/number_text.hpp"

namespace vlm::json::detail {
namespace {

// SHA-256 consumes its input in blocks of this size.
constexpr std::size_t kDigestBlockSize = 64;
constexpr std::size_t kDigestSize = 32;
constexpr unsigned char kFirstNonControl = 0x20;
constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of a byte, or nullptr when the byte is copied as it is.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

}  // namespace

Sink::~Sink() = default;

// ---------------------------------------------------------------------------------------------

struct DigestSink::Impl {
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
  // Gathers small appends so that the hash is fed whole blocks; between calls, filled stays below
  // kDigestBlockSize.
  unsigned char block[kDigestBlockSize];
  std::size_t filled = 0;
};

DigestSink::DigestSink() : impl_(std::make_unique<Impl>()) {
  // Failure here means the crypto library itself is unusable, which the program cannot run without.
  const bool ready = impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) == 1;
  if (!ready) std::abort();
}

DigestSink::~DigestSink() = default;

void DigestSink::append(std::string_view bytes) {
  Impl& d = *impl_;
  while (!bytes.empty()) {
    // filled is below 64 here, so take is at least 1 and the loop ends. With 60 bytes held and 10
    // arriving, 4 complete the block and the other 6 start the next one.
    const std::size_t take = std::min(bytes.size(), kDigestBlockSize - d.filled);
    std::memcpy(d.block + d.filled, bytes.data(), take);
    d.filled += take;
    bytes.remove_prefix(take);
    if (d.filled == kDigestBlockSize) {
      EVP_DigestUpdate(d.ctx.get(), d.block, kDigestBlockSize);
      d.filled = 0;
    }
  }
}

// Feeds the partly filled block, then closes the hash. The context is not initialised again, so
// this is called once, after the last append.
std::array<std::uint8_t, 32> DigestSink::finish() {
  static_assert(kDigestSize == 32);
  Impl& d = *impl_;
  if (d.filled > 0) EVP_DigestUpdate(d.ctx.get(), d.block, d.filled);
  d.filled = 0;
  std::array<std::uint8_t, kDigestSize> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(d.ctx.get(), out.data(), &length);
  return out;
}

// ---------------------------------------------------------------------------------------------

void Writer::before_value() {
  // The flag is set for the value about to be written, so a container's opening call has to clear
  // it again or its first element would get a comma.
  if (need_comma_) sink_.append(",");
  need_comma_ = true;
}

void Writer::raw(std::string_view compact) {
  before_value();
  sink_.append(compact);
}

void Writer::null() {
  before_value();
  sink_.append("null");
}

void Writer::boolean(bool value) {
  before_value();
  sink_.append(value ? "true" : "false");
}

void Writer::integer(std::uint64_t value) {
  before_value();
  // digits10 is 19 here, but the largest value, 18446744073709551615, has 20 digits; the 21 bytes
  // hold it, so to_chars cannot run out of room.
  char buffer[std::numeric_limits<std::uint64_t>::digits10 + 2];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  sink_.append(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void Writer::integer(std::int64_t value) {
  before_value();
  // digits10 is 18 here, which gives 21 bytes for at most the 20 characters of
  // -9223372036854775808.
  char buffer[std::numeric_limits<std::int64_t>::digits10 + 3];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  sink_.append(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void Writer::number(double value) {
  if (!std::isfinite(value)) {
    // JSON has no NaN or infinity. null() places the comma itself, so this branch leaves before
    // before_value() is reached; running both would write one comma too many.
    null();
    return;
  }
  before_value();
  char buffer[kFloatTextCapacity];
  sink_.append(std::string_view(buffer, format_f64(value, buffer)));
}

void Writer::string(std::string_view value) {
  before_value();
  quoted(value);
}

void Writer::quoted(std::string_view text) {
  sink_.append("\"");
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= kFirstNonControl && c != '"' && c != '\\') continue;
    // Bytes that need no escape go out as one run instead of singly: for a"b the sink gets a, then
    // the escape, then b.
    sink_.append(text.substr(run_start, i - run_start));
    if (const char* escape = short_escape(c)) {
      sink_.append(escape);
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      sink_.append(std::string_view(unicode, sizeof unicode));
    }
    run_start = i + 1;
  }
  sink_.append(text.substr(run_start));
  sink_.append("\"");
}

void Writer::begin_object() {
  before_value();
  sink_.append("{");
  need_comma_ = false;
}

void Writer::key(std::string_view key) {
  if (need_comma_) sink_.append(",");
  quoted(key);
  sink_.append(":");
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
  need_comma_ = false;
}

void Writer::end_object() {
  sink_.append("}");
  // Even an empty object is a finished value to its parent, so what follows it there needs a
  // comma.
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  sink_.append("[");
  need_comma_ = false;
}

void Writer::end_array() {
  sink_.append("]");
  need_comma_ = true;
}

void Writer::json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // The stored type picks the form, so an integer never passes through the floating-point
  // formatter. Arrays and objects recurse, using one stack level per level of nesting.
  switch (value.type()) {
    case Type::boolean: boolean(value.get<bool>()); return;
    case Type::number_integer: integer(value.get<std::int64_t>()); return;
    case Type::number_unsigned: integer(value.get<std::uint64_t>()); return;
    case Type::number_float: number(value.get<double>()); return;
    case Type::string: string(value.get_ref<const std::string&>()); return;
    case Type::array:
      begin_array();
      for (const auto& element : value) json(element);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (const auto& [k, element] : value.items()) {
        key(k);
        json(element);
      }
      end_object();
      return;
    default:  // null, and the binary and discarded kinds that have no JSON form
      null();
      return;
  }
}

}  // namespace vlm::json::detail
