#include "app/readable_paths.hpp"

#include "transaction/path_rules.hpp"

namespace vlm::app {

file_reads::ReadablePathResolver readable_path_resolver(const AppState& state) {
  return [state](std::string_view requested) -> Result<std::string> {
    auto resolved = transaction::resolve_agent_readable_path(transaction_context(state), requested);
    if (!resolved) return fail(std::move(resolved.error()));
    return resolved->string();
  };
}

}  // namespace vlm::app
