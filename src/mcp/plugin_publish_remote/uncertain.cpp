/*
 * Reduces failures of remote calls to one fixed text, dropping the original wording and letting
 * only a cancellation keep its kind.
 */
#include "mcp/plugin_publish_remote/uncertain.hpp"

#include <string>

namespace vlm::plugin_publish {

AppError platform_request_uncertain_error() { return AppError::other(std::string(kUncertainRequestText)); }

AppError uncertain_unless_cancelled(const AppError& error) {
  if (error.kind() == ErrorKind::Cancelled) return AppError::cancelled();
  return platform_request_uncertain_error();
}

}  // namespace vlm::plugin_publish
