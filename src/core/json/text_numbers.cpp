/*
 * Turns the digits of a JSON number into an unsigned integer, a signed integer or a double.
 * parse_integer gathers up to 64 bits of digits and hands them to parse_number, or to
 * parse_long_integer when they no longer fit; a fraction or exponent then leads through
 * parse_decimal and parse_exponent to f64_from_parts, which does the scaling. The steps share the
 * read position and pass along the sign, the significand and a power of ten. On success the reader
 * stands just after the number; what follows it is not checked here.
 */
#include "core/json/detail/text_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json/detail/messages.hpp"

namespace vlm::json::detail {
namespace {

// Powers of ten as exact decimal literals (each correctly rounded), indexed by exponent. Floats
// are built as significand × 10^exponent with one multiplication or division by this table, the
// deserializer's own (fast, not always correctly rounded) method, so that values and therefore
// error texts agree with it.
constexpr double kPow10[] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,
    1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,
    1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,
    1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,  1e64,  1e65,  1e66,  1e67,
    1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,
    1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101,
    1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118,
    1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135,
    1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152,
    1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186,
    1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203,
    1e204, 1e205, 1e206, 1e207, 1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
    1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237,
    1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254,
    1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288,
    1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305,
    1e306, 1e307, 1e308};
// An entry's index is its exponent, so the table must stay gapless from 1e0. It has 309 entries,
// which makes 308 the largest exponent a single step can apply.
constexpr int kPow10Count = static_cast<int>(std::size(kPow10));
constexpr int kLargestPow10Exponent = kPow10Count - 1;
constexpr double kLargestPow10 = kPow10[kLargestPow10Exponent];

// Whether value * 10 + digit exceeds max.
template <class T>
bool overflows(T value, T digit, T max) {
  // Compares before multiplying, so nothing wraps. For the 64-bit maximum 18446744073709551615,
  // the value 1844674407370955161 may still take the digit 5 but not 6.
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

int saturating_add(int a, int b) {
  // The sum is formed in a wider type because both terms can be near the int limits: -5 plus
  // -2147483647 would overflow an int and is clamped to -2147483648 instead.
  const long long sum = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

Number float_number(double f) { return Number{Number::Kind::Float, 0, 0, f}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Numbers

Expected<Number> TextSource::parse_integer(bool positive) {
  // A minus sign must already be consumed and passed as positive = false; met here, it is an
  // invalid number.
  auto c = next_char();
  if (!c) return std::unexpected(error(msg::kEofWhileParsingValue));
  if (*c == '0') {
    // Only one leading zero.
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(msg::kInvalidNumber));
    return parse_number(positive, 0);
  }
  if (*c < '1' || *c > '9') return std::unexpected(error(msg::kInvalidNumber));
  std::uint64_t significand = *c - '0';
  for (;;) {
    const unsigned char d = peek_or_null();
    if (!is_digit(d)) return parse_number(positive, significand);
    const std::uint64_t digit = d - '0';
    // Too long for 64 bits: it becomes a float.
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      // The digit that does not fit is left unread, so parse_long_integer counts it.
      // 18446744073709551616 arrives there as 1844674407370955161 with the 6 still ahead, and ends
      // up as that significand times 10.
      auto f = parse_long_integer(positive, significand);
      if (!f) return std::unexpected(std::move(f.error()));
      return float_number(*f);
    }
    eat_char();
    significand = significand * 10 + digit;
  }
}

Expected<Number> TextSource::parse_number(bool positive, std::uint64_t significand) {
  const unsigned char c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
    if (!f) return std::unexpected(std::move(f.error()));
    return float_number(*f);
  }
  // Numbers without a minus are Unsigned however small, so the Signed kind made here is always
  // negative.
  if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0.0};
  // Two's complement negation; a result that is not negative (minus zero, or below the smallest
  // 64-bit integer) becomes a float.
  const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // Minus 9223372036854775808 negates to the smallest 64-bit integer and stays Signed. With a
  // final 9 the negation wraps to 9223372036854775807, so the test sends it to a float. Zero also
  // lands here and becomes -0.0, keeping its sign.
  if (negated >= 0) return float_number(-static_cast<double>(significand));
  return Number{Number::Kind::Signed, 0, negated, 0.0};
}

// Must be called with the reader at the point. `exponent_before_point` is above zero when
// parse_long_integer left integer digits out of the significand. For 12.34 the loop ends with
// significand 1234 and exponent -2.
Expected<double> TextSource::parse_decimal(bool positive, std::uint64_t significand, int exponent_before_point) {
  eat_char();  // '.'
  int exponent_after_point = 0;
  for (unsigned char d = peek_or_null(); is_digit(d); d = peek_or_null()) {
    const std::uint64_t digit = d - '0';
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      // Leaving here skips the check for at least one digit below, which is already met: the
      // character that did not fit is itself a digit.
      return parse_decimal_overflow(positive, significand, exponent_before_point + exponent_after_point);
    }
    eat_char();
    significand = significand * 10 + digit;
    --exponent_after_point;
  }
  // At least one digit after the point.
  if (exponent_after_point == 0) {
    // peek() can tell the end of the text from a wrong byte, and the two get different messages:
    // "1." at the end is an EOF error, "1.x" an invalid number.
    if (peek()) return std::unexpected(peek_error(msg::kInvalidNumber));
    return std::unexpected(peek_error(msg::kEofWhileParsingValue));
  }
  const int exponent = exponent_before_point + exponent_after_point;
  const unsigned char c = peek_or_null();
  // The fraction's exponent is passed on as the starting point: 12.34e5 continues with 1234 and
  // -2, and finishes as 1234 × 10^3.
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Expected<double> TextSource::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent) {
  eat_char();  // 'e' or 'E'
  // The sign is held apart from the digits, so `exponent` stays between 0 and the int maximum and
  // negating it later cannot overflow.
  bool positive_exponent = true;
  const unsigned char sign = peek_or_null();
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exponent = false;
  }
  // One digit is required after the optional sign. It is consumed before it is judged, unlike the
  // peeked digits further on, and that order affects the reported column.
  auto first = next_char();
  if (!first) return std::unexpected(error(msg::kEofWhileParsingValue));
  if (!is_digit(*first)) return std::unexpected(error(msg::kInvalidNumber));
  int exponent = *first - '0';
  for (unsigned char d = peek_or_null(); is_digit(d); d = peek_or_null()) {
    // Eaten before the overflow test, so an out-of-range error is raised with the reader already
    // past the digit that did not fit.
    eat_char();
    const int digit = d - '0';
    if (overflows<int>(exponent, digit, std::numeric_limits<int>::max())) {
      return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    }
    exponent = exponent * 10 + digit;
  }
  // For 1.5e3 the start is -1 and the exponent 3, so 15 is scaled by 10^2 to 1500.
  const int final_exponent = saturating_add(starting_exponent, positive_exponent ? exponent : -exponent);
  return f64_from_parts(positive, significand, final_exponent);
}

// An exponent too large for 32 bits: out of range upwards, zero downwards.
Expected<double> TextSource::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent) {
  // A zero significand stays zero whatever the exponent, so 0e99999999999 is accepted. The error
  // is raised before the remaining exponent digits are consumed, which fixes its position.
  if (!zero_significand && positive_exponent) return std::unexpected(error(msg::kNumberOutOfRange));
  while (is_digit(peek_or_null())) eat_char();
  return positive ? 0.0 : -0.0;
}

// Digits beyond 64 bits after the point are dropped.
Expected<double> TextSource::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
  while (is_digit(peek_or_null())) eat_char();
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Integer digits beyond 64 bits only raise the exponent.
Expected<double> TextSource::parse_long_integer(bool positive, std::uint64_t significand) {
  // Counts the digits left out of the significand; they act as zeros. 184467440737095516169
  // becomes 1844674407370955161 × 10^2, losing the final 69.
  int exponent = 0;
  for (;;) {
    const unsigned char c = peek_or_null();
    if (is_digit(c)) {
      eat_char();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Scales in steps when the exponent is beyond the table. For 123 and -310 the first pass divides
// by 1e308 and leaves -2, the second divides by 100, giving about 1.23e-308. The loop stays short
// even for the smallest int exponent, since the largest significand, about 1.8e19, reaches zero
// after two divisions by 1e308.
Expected<double> TextSource::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  double f = static_cast<double>(significand);
  for (;;) {
    // Widened before negation, because saturating_add can return the smallest int, whose negation
    // does not fit in an int.
    const long long magnitude = exponent < 0 ? -static_cast<long long>(exponent) : exponent;
    if (magnitude < kPow10Count) {
      const double pow = kPow10[magnitude];
      if (exponent >= 0) {
        f *= pow;
        // The product can overflow even with an exponent inside the table: 2e308 becomes infinite
        // and is reported as out of range.
        if (std::isinf(f)) return std::unexpected(error(msg::kNumberOutOfRange));
      } else {
        // Divides instead of multiplying by a negative power: 100 is exact in binary while 0.01 is
        // not, so 1234 / 100 is rounded only once.
        f /= pow;
      }
      break;
    }
    // Must precede the range test below, so that 0e400 reads as zero rather than an error. It also
    // ends the loop when repeated division has underflowed; a value too small for a double becomes
    // zero without an error.
    if (f == 0.0) break;
    if (exponent >= 0) return std::unexpected(error(msg::kNumberOutOfRange));
    f /= kLargestPow10;
    exponent += kLargestPow10Exponent;
  }
  // The sign goes on last, so a negative number that is zero or underflowed to it comes out as
  // -0.0.
  return positive ? f : -f;
}

}  // namespace vlm::json::detail
