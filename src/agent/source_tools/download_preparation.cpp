/*
 * Takes a download_mod call from raw arguments to a resolved file, a library game and an approval
 * preview. The caller kind picks the argument form and how the game is found, then both paths meet
 * at one store lookup. The first failure ends the preparation and its error is returned unchanged.
 */
#include "agent/source_tools/download_preparation.hpp"

#include <nlohmann/json.hpp>

#include "agent/source_tools/arguments.hpp"
#include "agent/source_tools/download_target.hpp"
#include "agent/source_tools/results.hpp"
#include "web/download_tasks/classification.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::agent {

std::optional<std::string> resolution_owner(const ToolContext& context) { return owner_label(context); }

Result<PreparedModDownload> prepare_download_mod(sources::DownloadResolutionStore& store, const db::ManagerDb& db,
                                                 const ToolContext& context, const nlohmann::json& arguments) {
  PreparedModDownload out;
  if (context.caller == ToolCaller::Mcp) {
    auto args = check_download_mod_arguments(arguments);
    if (!args) return fail(std::move(args.error()));
    out.resolution_id = std::move(args->resolution_id);
    if (args->game_id || args->game_name) {
      // An MCP session has no workspace: the named game is taken as given.
      auto classification = download_tasks::resolve_download_game(
          records::ClassificationInput{args->game_id, args->game_name, std::nullopt, std::nullopt}, db);
      if (!classification) return fail(std::move(classification.error()));
      out.classification = std::move(*classification);
    }
  } else {
    auto args = parse_agent_download_args(arguments);
    if (!args) return fail(std::move(args.error()));
    // The desktop reader leaves the id as sent, so it is parsed here; the MCP reader has already
    // done so.
    auto id = sources::parse_resolution_id(args->resolution.resolution_id);
    if (!id) return fail(std::move(id.error()));
    out.resolution_id = std::move(*id);
    auto classification = resolve_download_target_game(db, args->hints, context);
    if (!classification) return fail(std::move(classification.error()));
    out.classification = std::move(*classification);
  }
  // Looked up last, so bad arguments or a refused game fail before the store is asked. The owner
  // label must equal the one used when the resolution was recorded.
  auto file = store.peek(out.resolution_id, resolution_owner(context));
  if (!file) return fail(std::move(file.error()));
  out.file = std::move(*file);
  out.preview = download_resolution_json(sources::build_download_resolution(out.file, out.resolution_id));
  // Without a game the preview stays the plain resolution, with no destination shown.
  if (out.classification) {
    out.preview["destination"] = kModsDestination;
    out.preview["classification"] = download_classification_json(*out.classification);
  }
  return out;
}

}  // namespace vlm::agent
