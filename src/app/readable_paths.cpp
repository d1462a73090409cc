/*
 * Builds the path check for file reads. Both public resolvers share one body and differ only in
 * the flag for the desktop agent's wider reach.
 */
#include "app/readable_paths.hpp"

#include "files/transaction/path_rules.hpp"

namespace vlm::app {
namespace {

file_reads::ReadablePathResolver path_resolver(const AppState& state, bool any_location) {
  // Holds its own copy of the state, so it may outlive the caller's reference; the transaction
  // context is made anew for each request.
  return [state, any_location](std::string_view requested) -> Result<std::string> {
    auto resolved = transaction::resolve_agent_readable_path(transaction_context(state).with_desktop(any_location),
                                                             requested);
    if (!resolved) return fail(std::move(resolved.error()));
    return resolved->string();
  };
}

}  // namespace

file_reads::ReadablePathResolver readable_path_resolver(const AppState& state) { return path_resolver(state, false); }

file_reads::ReadablePathResolver agent_read_path_resolver(const AppState& state) { return path_resolver(state, true); }

}  // namespace vlm::app
