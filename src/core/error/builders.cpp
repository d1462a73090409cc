/*
 * Builds a new AppError on each call; the functions without parameters fit value_or_error's
 * function pointer, which is called only when the value is absent.
 */
#include "core/error/builders.hpp"

namespace vlm {

AppError web_archive_name_error() { return AppError::invalid("网页归档文件名必须是 UTF-8"); }
AppError mcp_http_client_error() { return AppError::other("Cannot initialize MCP HTTP client"); }
AppError invalid_from_display(const AppError& error) { return AppError::invalid(error.display()); }
AppError mcp_session_busy_error() { return AppError::conflict("This MCP session already has a running tool"); }
AppError desktop_mcp_call_limit_error() { return AppError::conflict("Desktop MCP call limit reached"); }

}  // namespace vlm
