/*
 * Carries a database of an older version forward through a table of numbered steps, which the
 * schema migration walks in order until one fails. A step adds a column, corrects stored rows, or
 * does both, with the column first because the statements after it may rely on it. The base schema
 * is already in place by then, and a new database, whose user_version is 0, passes through every
 * step too. Steps therefore have to cope with empty tables and with columns that already exist.
 */
#include "storage/schema/migration_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/schema/category_backfill.hpp"
#include "storage/schema/migrate.hpp"
#include "storage/schema/schema.hpp"
#include "storage/mcp_presets/upgrades.hpp"

namespace vlm::schema::detail {

namespace {

Status run_batch(db::Connection& conn, std::string_view sql) { return conn.execute_batch(sql); }

// Drops the count of changed rows, so a statement that matches no row is a success.
Status run(db::Connection& conn, std::string_view sql, const db::Params& params = {}) {
  auto changed = conn.execute(sql, params);
  if (!changed) return fail(changed.error());
  return {};
}

// Releases before npx and uvx servers were confirmed one by one stored digests for them; those
// servers must be confirmed again.
Status clear_npx_uvx_startup_digests(db::Connection& conn) {
  return run(conn,
             "UPDATE mcp_servers SET startup_digest=NULL WHERE transport='stdio'\n"
             "                    AND lower(command) IN ('npx','npx.cmd','npx.exe','uvx','uvx.exe')");
}

Status add_attachments(db::Connection& conn) { return add_column_if_missing(conn, "messages", "attachments_json", "TEXT"); }

Status add_credential_urls(db::Connection& conn) {
  if (auto ok = add_column_if_missing(conn, "mcp_servers", "credential_url", "TEXT"); !ok) return ok;
  return mcp_presets::upgrade_preset_credential_urls(conn);
}

Status add_plugin_slug(db::Connection& conn) {
  // With foreign keys enforced, SQLite accepts an added REFERENCES column only if its default is
  // NULL. Existing servers thus start with no plugin.
  if (auto ok = add_column_if_missing(conn, "mcp_servers", "plugin_slug", "TEXT REFERENCES plugins(slug) ON DELETE CASCADE");
      !ok) {
    return ok;
  }
  return run_batch(conn, schema::kMcpServersPluginSlugIndex);
}

Status add_descriptions(db::Connection& conn) {
  if (auto ok = add_column_if_missing(conn, "mcp_servers", "description", "TEXT"); !ok) return ok;
  return mcp_presets::upgrade_preset_descriptions(conn);
}

Status add_context_checkpoint(db::Connection& conn) {
  if (auto ok = add_column_if_missing(conn, "conversations", "context_summary_through_message_id", "TEXT"); !ok) {
    return ok;
  }
  // Runs even when the column was already there, so the batch must tolerate its own indexes and
  // triggers being present.
  return run_batch(conn, schema::kMessageCheckpointIndexesAndTriggers);
}

Status add_author_hint(db::Connection& conn) {
  return add_column_if_missing(conn, "mod_library_entries", "author_hint", "TEXT");
}

// Ties a tool to the JSON pointer at which its stored result keeps the draft id. For
// import_cloud_plugin, a result {"draftId":"d1"} gives d1.
struct DraftResult {
  std::string_view tool;
  std::string_view draft_id_pointer;
};
constexpr std::array<DraftResult, 2> kDraftTools = {
    {{"write_plugin_draft", "/preview/draft/id"}, {"import_cloud_plugin", "/draftId"}}};

// Gives nothing when the path is missing or holds something other than a string. The contains test
// comes first because at() throws on a missing path; a malformed pointer would throw as well, so
// callers pass fixed, well-formed ones.
std::optional<std::string> string_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json::json_pointer at{std::string(pointer)};
  if (!value.contains(at)) return std::nullopt;
  const auto& found = value.at(at);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// Drafts written or imported by the agent before drafts were marked as the agent's: a finished
// tool call whose committed plan wrote exactly that draft.
Status backfill_agent_drafts(db::Connection& conn) {
  struct Call {
    std::string name;
    std::optional<std::string> result;
  };
  auto calls = conn.query_all(
      "SELECT name, result_json FROM tool_calls"
      " WHERE status='done' AND name IN ('write_plugin_draft','import_cloud_plugin') ORDER BY rowid",
      {}, [](const db::Row& row) -> Result<Call> {
        auto name = row.get<std::string>(0);
        if (!name) return fail(name.error());
        auto result = row.get<std::optional<std::string>>(1);
        if (!result) return fail(result.error());
        return Call{std::move(*name), std::move(*result)};
      });
  if (!calls) return fail(calls.error());
  for (const auto& call : *calls) {
    if (!call.result) continue;
    // With exceptions turned off, malformed text comes back as a discarded value, so one
    // unreadable record is skipped instead of ending the migration.
    const auto result = nlohmann::json::parse(*call.result, nullptr, false);
    if (result.is_discarded()) continue;
    // The names in the query and in kDraftTools have to agree: a tool added to the query alone is
    // skipped here.
    const auto tool = std::find_if(kDraftTools.begin(), kDraftTools.end(),
                                   [&](const DraftResult& t) { return t.tool == call.name; });
    if (tool == kDraftTools.end()) continue;
    const auto draft_id = string_at(result, tool->draft_id_pointer);
    const auto status = string_at(result, "/status");
    const auto plan_id = string_at(result, "/plan/id");
    // An absent status compares unequal to "committed", so it needs no test of its own.
    if (!draft_id || status != "committed" || !plan_id) continue;
    // Selecting from plugin_drafts marks a draft only if it still exists and its write transaction
    // is this call's plan. OR IGNORE lets several calls name the same draft.
    if (auto ok = run(conn,
                      "INSERT OR IGNORE INTO agent_plugin_drafts(draft_id)"
                      " SELECT id FROM plugin_drafts WHERE id=?1 AND write_transaction_id=?2",
                      {*draft_id, *plan_id});
        !ok) {
      return ok;
    }
  }
  return {};
}

Status add_package_updated_at(db::Connection& conn) {
  return add_column_if_missing(conn, "plugins", "package_updated_at", "TEXT");
}

Status add_categories(db::Connection& conn) {
  // Existing rows get NULL, which passes the CHECK because only a false result violates it. The
  // back-fill must write one of these four texts, or its update fails and the step with it.
  if (auto ok = add_column_if_missing(conn, "conversations", "category",
                                      "TEXT CHECK (category IN ('install', 'uninstall', 'remove', 'adapter'))");
      !ok) {
    return ok;
  }
  return categorize_history_text(conn);
}

// A conversation's single game becomes its workspace; a game that is gone leaves an empty
// workspace and no game.
Status add_workspaces(db::Connection& conn) {
  // The CASE keeps json_type away from malformed text, on which it would raise an error; such text
  // yields 0 and is refused by the CHECK.
  if (auto ok = add_column_if_missing(conn, "conversations", "workspace_game_ids_json",
                                      "TEXT CHECK (\n"
                                      "    workspace_game_ids_json IS NULL\n"
                                      "    OR CASE WHEN json_valid(workspace_game_ids_json)\n"
                                      "            THEN json_type(workspace_game_ids_json) = 'array' ELSE 0 END)");
      !ok) {
    return ok;
  }
  // Must run before the next update, which empties whatever is still unset. If only game g1
  // exists, a conversation of g1 gets ["g1"] here, and one of g2 is left for the second update,
  // which gives it [] and no game. Conversations without a game keep a NULL workspace.
  if (auto ok = run(conn,
                    "UPDATE conversations SET workspace_game_ids_json = json_array(game_id)"
                    " WHERE game_id IS NOT NULL AND workspace_game_ids_json IS NULL"
                    " AND EXISTS (SELECT 1 FROM games WHERE games.id = conversations.game_id)");
      !ok) {
    return ok;
  }
  return run(conn,
             "UPDATE conversations SET workspace_game_ids_json = '[]', game_id = NULL"
             " WHERE game_id IS NOT NULL AND workspace_game_ids_json IS NULL");
}

Status add_origin(db::Connection& conn) { return add_column_if_missing(conn, "messages", "origin_json", "TEXT"); }

// A step runs when the stored version is below its number: a database at 17 skips the entry 17 and
// runs 18 to 24. Numbers without an entry need no work. Keep the order ascending, and raise
// kManagerSchemaVersion along with a new highest number, since a database already at that version
// runs no steps.
constexpr std::array<VersionStep, 19> kSteps = {{
    {3, mcp_presets::upgrade_playwright_browser_arg},
    {4, clear_npx_uvx_startup_digests},
    {5, add_attachments},
    {6, mcp_presets::upgrade_markitdown_index_arg},
    {7, add_credential_urls},
    {8, add_plugin_slug},
    {9, mcp_presets::upgrade_oruvo_preset_to_http},
    {10, add_descriptions},
    {11, mcp_presets::upgrade_pinned_preset_args},
    {12, mcp_presets::upgrade_playwright_file_paths},
    {13, add_context_checkpoint},
    {15, add_author_hint},
    {16, backfill_agent_drafts},
    {17, mcp_presets::upgrade_playwright_to_runtime},
    {18, add_package_updated_at},
    {19, mcp_presets::upgrade_playwright_output_dir},
    {20, add_categories},
    {21, add_workspaces},
    {24, add_origin},
}};

}  // namespace

std::span<const VersionStep> version_steps() { return kSteps; }

// An existing column is left as it is, even if its definition differs. The name test is exact
// while SQLite ignores letter case in column names, so spell the column as the schema does. Names
// and definition go into the statement unquoted, because SQL cannot bind them as parameters; pass
// fixed text only.
Status add_column_if_missing(db::Connection& conn, std::string_view table, std::string_view column,
                             std::string_view definition) {
  auto exists = column_exists(conn, table, column);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  return conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

}  // namespace vlm::schema::detail
