#include "core/json/detail/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vlm::json::detail {
namespace {

// Up to this decimal exponent (the number of digits before the point) a value is written in
// plain positional form; beyond it, with an exponent.
constexpr int kMaxPositionalDigits = 16;
// Small values down to 1e-5 are written as "0.0000d..."; smaller ones with an exponent.
constexpr int kMinPositionalExponent = -5;

std::size_t write_exponent(int exponent, char* out) {
  char* p = out;
  if (exponent < 0) {
    *p++ = '-';
    exponent = -exponent;
  }
  auto result = std::to_chars(p, p + 4, exponent);
  return static_cast<std::size_t>(result.ptr - out);
}

}  // namespace

std::size_t format_f64(double value, char* buffer) {
  char* out = buffer;
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return static_cast<std::size_t>(out - buffer) + 3;
  }

  // The shortest digits that read back to the same double, from the scientific form "d.ddde±x".
  char sci[kFloatTextCapacity];
  auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char digits[kFloatTextCapacity];
  int length = 0;
  const char* p = sci;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int sci_exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, sci_exponent);

  // value = digits × 10^k, and 10^(kk-1) <= value < 10^kk.
  const int k = sci_exponent - (length - 1);
  const int kk = length + k;

  if (0 <= k && kk <= kMaxPositionalDigits) {
    // 1234e7 -> 12340000000.0
    std::memcpy(out, digits, static_cast<std::size_t>(length));
    std::memset(out + length, '0', static_cast<std::size_t>(kk - length));
    out[kk] = '.';
    out[kk + 1] = '0';
    out += kk + 2;
  } else if (0 < kk && kk <= kMaxPositionalDigits) {
    // 1234e-2 -> 12.34
    std::memcpy(out, digits, static_cast<std::size_t>(kk));
    out[kk] = '.';
    std::memcpy(out + kk + 1, digits + kk, static_cast<std::size_t>(length - kk));
    out += length + 1;
  } else if (kMinPositionalExponent < kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    out[0] = '0';
    out[1] = '.';
    const int zeros = -kk;
    std::memset(out + 2, '0', static_cast<std::size_t>(zeros));
    std::memcpy(out + 2 + zeros, digits, static_cast<std::size_t>(length));
    out += 2 + zeros + length;
  } else if (length == 1) {
    // 1e30
    out[0] = digits[0];
    out[1] = 'e';
    out += 2 + write_exponent(kk - 1, out + 2);
  } else {
    // 1234e30 -> 1.234e33
    out[0] = digits[0];
    out[1] = '.';
    std::memcpy(out + 2, digits + 1, static_cast<std::size_t>(length - 1));
    out[length + 1] = 'e';
    out += length + 2 + write_exponent(kk - 1, out + length + 2);
  }
  return static_cast<std::size_t>(out - buffer);
}

std::string f64_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[kFloatTextCapacity];
  return std::string(buffer, format_f64(value, buffer));
}

}  // namespace vlm::json::detail
