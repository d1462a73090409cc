/*
 * Matches a folder's disk markers against the enabled adapter packages and fills in the name of a
 * game already registered there. The database lock is taken twice, once to read the adapters and
 * once to look up the game, and is free while the disk is read. Nothing is written to the
 * database.
 */
#include "games/registry/identify.hpp"

#include "games/adapters/registry.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/game_root.hpp"

namespace vlm::games {

Result<std::vector<records::GameAdapter>> list_enabled_adapters(db::Connection& conn) {
  // The slugs are collected first and each package is then loaded through get_enabled_adapter; one
  // package that fails to load fails the whole call rather than being skipped.
  auto slugs = conn.query_all("SELECT slug FROM plugins WHERE enabled AND validated ORDER BY slug", {},
                              [](const db::Row& row) { return row.get<std::string>(0); });
  if (!slugs) return fail(std::move(slugs.error()));
  std::vector<records::GameAdapter> adapters;
  adapters.reserve(slugs->size());
  for (const auto& slug : *slugs) {
    auto adapter = adapters::get_enabled_adapter(conn, slug);
    if (!adapter) return fail(std::move(adapter.error()));
    adapters.push_back(std::move(*adapter));
  }
  return adapters;
}

// An unregistered folder is a success that leaves the candidate as the matching made it.
Status lookup_game_name_by_root(db::Connection& conn, std::string_view root, GameCandidate& candidate) {
  auto row = conn.query_optional("SELECT id,name FROM games WHERE root_path=?1", {root},
                                 [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
                                   auto id = r.get<std::string>(0);
                                   if (!id) return fail(std::move(id.error()));
                                   auto name = r.get<std::string>(1);
                                   if (!name) return fail(std::move(name.error()));
                                   return std::pair{std::move(*id), std::move(*name)};
                                 });
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    candidate.registered_game_id = std::move((*row)->first);
    candidate.name = std::move((*row)->second);
  }
  return {};
}

Result<GameCandidate> identify_game_directory(const db::ManagerDb& db, std::string_view directory) {
  auto root = validate_game_root(directory);
  if (!root) return fail(std::move(root.error()));
  // The lambda bounds the lock: it ends on return, before choose_adapter_match works on the
  // folder.
  auto adapters = [&] {
    auto locked = db.lock();
    return list_enabled_adapters(locked.conn());
  }();
  if (!adapters) return fail(std::move(adapters.error()));
  const records::DiscoverySource user_source{.kind = records::DiscoveryKind::User};
  auto candidate = choose_adapter_match(*root, *adapters, std::span(&user_source, 1));
  if (!candidate) return candidate;
  // Looked up after the matching, so a game registered at this root in the meantime is still
  // picked up.
  auto locked = db.lock();
  if (auto found = lookup_game_name_by_root(locked.conn(), *root, *candidate); !found) return fail(found.error());
  return candidate;
}

}  // namespace vlm::games
