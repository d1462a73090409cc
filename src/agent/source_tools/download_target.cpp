/*
 * Decides which game a download is filed under and prepares the retry of a library import from a
 * saved receipt. Both download_mod and the retry go through the same game choice, so a
 * conversation's workspace binds them alike. The retry then checks the receipt against that game
 * and builds the preview from the receipt, not from the call.
 */
#include "agent/source_tools/download_target.hpp"

#include <nlohmann/json.hpp>

#include "agent/source_tools/arguments.hpp"
#include "agent/source_tools/results.hpp"
#include "agent/workspace/game_scope.hpp"
#include "agent/workspace/workspace.hpp"
#include "core/util/unicode_text.hpp"
#include "games/registry/game_record.hpp"
#include "web/download_tasks/classification.hpp"

namespace vlm::agent {

using nlohmann::json;

Result<records::NativeDownloadIntent> resolve_download_target_game(const db::ManagerDb& db,
                                                                   const records::ClassificationInput& input,
                                                                   const ToolContext& context) {
  records::ClassificationInput target = input;
  if (context.caller == ToolCaller::Agent) {
    auto workspace = load_conversation_workspace(db, context.caller_id);
    if (!workspace) return fail(std::move(workspace.error()));
    // A conversation without a workspace falls through with the input unchanged, as does an MCP
    // call.
    if (*workspace) {
      auto chosen = resolve_target_game_id(*workspace, input.game_id);
      if (!chosen) return fail(std::move(chosen.error()));
      if (input.game_name) {
        auto game = games::load_registered_game_locked(db, *chosen);
        if (!game) return fail(std::move(game.error()));
        // Only the given name is trimmed, and the comparison is exact: " Foo " matches a game
        // registered as "Foo", but "foo" is refused.
        if (util::trim_white_space(*input.game_name) != game->name) {
          return fail(AppError::invalid(std::string(kWorkspaceGameNameText)));
        }
      }
      // The id replaces the input's and the checked name is cleared, so the final check gets one
      // target. Author and page hints stay as they were given.
      target.game_id = std::move(*chosen);
      target.game_name.reset();
    }
  }
  return download_tasks::resolve_download_game(target, db);
}

Result<PreparedLibraryRetry> prepare_library_download_retry(const db::ManagerDb& db, const ToolContext& context,
                                                            const json& arguments) {
  if (context.cancel.stop_requested()) return fail(AppError::cancelled());
  if (context.caller != ToolCaller::Agent) return fail(AppError::denied(std::string(kRetryDesktopOnlyText)));
  auto args = read_retry_args(arguments);
  if (!args) return fail(std::move(args.error()));
  const records::ClassificationInput given{args->game_id, args->game_name, std::nullopt, std::nullopt};
  auto classification = resolve_download_target_game(db, given, context);
  if (!classification) return fail(std::move(classification.error()));
  // Gets both the chosen game and the input as the caller gave it, since a workspace may have
  // supplied or replaced the game id.
  auto receipt = download_tasks::validate_download_retry_receipt(args->artifact_id, *classification, given, db);
  if (!receipt) return fail(std::move(receipt.error()));
  // The receipt checks refuse a receipt without a native download intent; one here is a fault of
  // those checks, not of the user's call.
  if (!receipt->receipt.native_library_intent) return fail(AppError::other("retry receipt has no download intent"));
  const auto& intent = *receipt->receipt.native_library_intent;
  const auto& artifact = receipt->receipt.artifact;
  // The page saved on the receipt wins; the intent's page is used only when the receipt has none.
  const auto& page = receipt->receipt.project_page ? receipt->receipt.project_page : intent.project_page;
  json preview = {{"action", kRetryActionText},
                  {"artifactId", artifact.id},
                  {"authorHint", intent.author_hint ? json(*intent.author_hint) : json()},
                  {"classification", download_classification_json(*classification)},
                  {"destination", kModsDestination},
                  {"filename", artifact.filename},
                  {"projectPage", page ? json(*page) : json()},
                  {"sha256", artifact.sha256},
                  {"size", artifact.size}};
  // The preview has to be complete before this line: `intent` and `artifact` refer into the
  // receipt that is moved out here.
  return PreparedLibraryRetry{std::move(*receipt), std::move(*classification), std::move(preview)};
}

}  // namespace vlm::agent
