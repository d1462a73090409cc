/*
 * Looks up one installed package by slug and trusts neither the row nor its manifest alone: the
 * flags come from the row, the content from the stored manifest, and both must name the same slug
 * and version. Nothing is cached, so a package disabled in the table is refused at the next
 * lookup.
 */
#include "games/adapters/registry.hpp"

#include "games/adapters/validate.hpp"

namespace vlm::adapters {
namespace {

struct PluginRow {
  std::string adapter_json;
  bool enabled = false;
  bool validated = false;
  std::string version;
};

}  // namespace

Result<records::GameAdapter> get_enabled_adapter(db::Connection& conn, std::string_view slug) {
  if (auto ok = validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  auto row = conn.query_optional("SELECT adapter_json,enabled,validated,version FROM plugins WHERE slug=?1", {slug},
                                 [](const db::Row& r) -> Result<PluginRow> {
                                   auto text = r.get<std::string>(0);
                                   auto enabled = r.get<bool>(1);
                                   auto validated = r.get<bool>(2);
                                   auto version = r.get<std::string>(3);
                                   if (!text) return fail(std::move(text.error()));
                                   if (!enabled) return fail(std::move(enabled.error()));
                                   if (!validated) return fail(std::move(validated.error()));
                                   if (!version) return fail(std::move(version.error()));
                                   return PluginRow{std::move(*text), *enabled, *validated, std::move(*version)};
                                 });
  // Two layers are unpacked here: the outer result tells whether the query worked, the inner
  // optional whether a row exists.
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::not_found("适配包: " + std::string(slug)));
  // Checked before parsing, so a disabled package with a broken manifest is reported as denied,
  // not as a parse error.
  if (!(*row)->enabled || !(*row)->validated) return fail(AppError::denied("适配包未启用或未验证: " + std::string(slug)));
  auto adapter = records::read_game_adapter((*row)->adapter_json);
  if (!adapter) return fail(std::move(adapter.error()));
  if (auto ok = validate_adapter_manifest(*adapter); !ok) return fail(std::move(ok.error()));
  // A row at version 1.2.0 with a manifest saying 1.1.0 is refused, though each is valid by
  // itself.
  if (adapter->slug != slug || adapter->version != (*row)->version) {
    return fail(AppError::invalid("数据库适配包身份与声明不一致"));
  }
  return adapter;
}

Result<records::GameAdapter> with_enabled_adapter_registry(const db::ManagerDb& db, std::string_view slug) {
  auto locked = db.lock();
  // The adapter is returned by value, so it stays usable after the lock is released.
  return get_enabled_adapter(locked.conn(), slug);
}

}  // namespace vlm::adapters
