#include "app/readable_paths.hpp"

namespace vlm::app {

Result<std::vector<std::filesystem::path>> list_registered_roots(const db::ManagerDb& db) {
  auto guard = db.lock();
  auto texts = guard->query_all("SELECT root_path FROM games UNION SELECT path FROM game_user_roots", {},
                                [](const db::Row& row) { return row.get<std::string>(0); });
  if (!texts) return fail(std::move(texts.error()));
  return std::vector<std::filesystem::path>(texts->begin(), texts->end());
}

file_reads::ReadablePathResolver readable_path_resolver(const AppState& state) {
  return [state](std::string_view requested) -> Result<std::string> {
    auto registered = list_registered_roots(state.db);
    if (!registered) return fail(std::move(registered.error()));
    auto resolved = storage_location::check_registered_root_intact(state.roots, std::filesystem::path(requested),
                                                                   *registered, /*any_location=*/false);
    if (!resolved) return fail(std::move(resolved.error()));
    return resolved->string();
  };
}

}  // namespace vlm::app
