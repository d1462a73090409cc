/*
 * Builds the plug-in list from a single query whose rows are turned into summaries while the
 * database lock is held. The query itself decides whether a publication vouches for a package; the
 * manifest text is parsed afterwards, and only for validated rows. The column order of the query
 * and the indexes in the row reader must change together.
 */
#include "games/adapters/plugin_list.hpp"

#include "games/adapters/validate.hpp"
#include "records/adapter.hpp"

namespace vlm::adapters {
namespace {

// CASE keeps json_extract away from malformed JSON, on which SQLite would raise an error and fail
// the query. The json_type tests are needed because SQLite sorts text above numbers, so an id
// stored as the string "7" would also pass "> 0". A missing slug or version yields NULL, which
// does not count as a match.
constexpr std::string_view kListQuery = R"sql(SELECT p.slug,p.name,p.game_name,p.version,p.description,p.source,p.enabled,
               p.validated,p.install_path,p.adapter_json,
               EXISTS (
                   SELECT 1 FROM manager_publications AS m
                   WHERE m.slug=p.slug AND m.state='completed' AND m.approved_digest=m.digest
                     AND CASE WHEN json_valid(m.remote_json) THEN
                         json_extract(m.remote_json, '$.slug')=m.slug
                         AND json_extract(m.remote_json, '$.version')=m.version
                         AND json_type(m.remote_json, '$.id')='integer'
                         AND json_extract(m.remote_json, '$.id')>0
                         AND (m.target_plugin_id IS NULL OR json_extract(m.remote_json, '$.id')=m.target_plugin_id)
                         AND json_type(m.remote_json, '$.releaseId')='integer'
                         AND json_extract(m.remote_json, '$.releaseId')>0
                     ELSE 0 END

               ),
               CASE WHEN p.validated THEN p.package_updated_at END
        FROM plugins AS p ORDER BY p.name,p.slug)sql";

template <typename T>
Status take(const db::Row& row, int index, T& out) {
  auto value = row.get<T>(index);
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Cover and server names come only from a manifest that still names the row's slug and version;
// anything else leaves them out without failing the list.
void take_manifest_details(const std::string& adapter_json, PluginSummary& summary) {
  auto adapter = records::read_game_adapter(adapter_json);
  // A row at version 1.1.0 whose manifest says 1.0.0 gets no details from it.
  if (!adapter || adapter->slug != summary.slug || adapter->version != summary.version) return;
  // An address that fails validation is left out on its own; the server names are still added.
  if (adapter->cover_url && validate_https_url(*adapter->cover_url)) summary.cover_url = adapter->cover_url;
  for (const auto& server : adapter->mcp_servers) summary.mcp_server_names.push_back(server.name);
}

Result<PluginSummary> read_summary(const db::Row& row) {
  PluginSummary summary;
  std::string adapter_json;
  // All twelve columns are read before the loop starts, and the first failure in column order is
  // reported. List elements are const, so the error is copied rather than moved.
  for (const Status& ok :
       {take(row, 0, summary.slug), take(row, 1, summary.name), take(row, 2, summary.game_name),
        take(row, 3, summary.version), take(row, 4, summary.description), take(row, 5, summary.source),
        take(row, 6, summary.enabled), take(row, 7, summary.validated), take(row, 8, summary.install_path),
        take(row, 9, adapter_json), take(row, 10, summary.has_cloud_evidence), take(row, 11, summary.updated_at)}) {
    if (!ok) return fail(ok.error());
  }
  if (summary.validated) take_manifest_details(adapter_json, summary);
  return summary;
}

}  // namespace

Result<std::vector<PluginSummary>> read_plugin_rows(const db::ManagerDb& db) {
  auto locked = db.lock();
  return locked->query_all(kListQuery, {}, read_summary);
}

}  // namespace vlm::adapters
