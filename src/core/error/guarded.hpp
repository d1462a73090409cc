// Running a step whose failure must stay an error: an exception escaping a library inside it
// becomes the Other error "<what> failed: <description>" instead of ending the process. Pure.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/app_error.hpp"

namespace vlm {

template <typename F>
auto run_guarded(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(AppError::other(std::string(what) + " failed: " + e.what()));
  } catch (...) {
    return std::unexpected(AppError::other(std::string(what) + " failed: unknown exception"));
  }
}

}  // namespace vlm
