// The value of a result that a test helper cannot go on without. A helper that returns a value
// cannot ASSERT; reading the value of a failed result would crash the binary, and with it every
// later test's verdict. Here a failed result throws instead: GoogleTest reports the exception as
// the failure of the test that called the helper, and the binary goes on with the next test.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vlm::testing {

namespace detail {

template <typename Result>
void throw_when_failed(const Result& result, std::string_view what) {
  if (result) return;
  std::string message = std::string(what) + " failed";
  if constexpr (requires { result.error().debug(); }) message += ": " + result.error().debug();
  throw std::runtime_error(message);
}

}  // namespace detail

// Of a result the caller holds: a reference to its value.
template <typename Result>
auto& checked_value(Result& result, std::string_view what) {
  detail::throw_when_failed(result, what);
  return *result;
}

// Of a result made for the call: its value, moved out, so that nothing refers into a temporary.
template <typename Result>
requires(!std::is_lvalue_reference_v<Result>) auto checked_value(Result&& result, std::string_view what) {
  detail::throw_when_failed(result, what);
  return std::move(*result);
}

}  // namespace vlm::testing
