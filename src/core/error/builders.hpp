// Fixed application errors that several subsystems report with the same text, and the guards that
// turn an absent value into one of them. Pure.
#pragma once

#include <optional>
#include <utility>

#include "core/error/app_error.hpp"

namespace vlm {

// Invalid "网页归档文件名必须是 UTF-8": the file name of a web archive link is not UTF-8.
AppError web_archive_name_error();
// Other "Cannot initialize MCP HTTP client": the HTTP client of an MCP session could not be
// built (the reason is dropped).
AppError mcp_http_client_error();
// Invalid with the display text of `error`: a lower layer's failure reported as a wrong input.
AppError invalid_from_display(const AppError& error);

// Conflict "This MCP session already has a running tool" when the session's tool slot is taken.
AppError mcp_session_busy_error();
// Conflict "Desktop MCP call limit reached" when no call permit is left.
AppError desktop_mcp_call_limit_error();

// The value, or the error when it is absent.
template <typename T>
Result<T> value_or_error(std::optional<T> value, AppError (*error)()) {
  if (!value) return fail(error());
  return std::move(*value);
}

}  // namespace vlm
