/*
 * Turns the raw JSON of a source tool call into typed records before any database or store is
 * touched. The version list and graph readers return the record reader's result as it is, while
 * the retry and desktop download readers replace its errors with a fixed text. Game fields pass
 * only the format check here; matching them to a game is left to the preparation code that calls
 * these readers.
 */
#include "agent/source_tools/arguments.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/util/uuid.hpp"
#include "web/download_tasks/classification.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::agent {
namespace {

constexpr std::size_t kRetryArrayLength = 3;

Result<records::RetryArgs> retry_from(std::expected<records::RetryArgs, json::ReadError> read) {
  if (!read) return fail(AppError::invalid(std::string(kRetryArgsText)));
  return std::move(*read);
}

// The game target of a retry or an MCP download: the format rules alone (no author, no page).
bool game_target_passes(const std::optional<std::string>& game_id, const std::optional<std::string>& game_name) {
  return download_tasks::validate_classification_input(records::ClassificationInput{game_id, game_name, {}, {}}).has_value();
}

}  // namespace

Result<records::VersionListRequest> read_version_list_request(const nlohmann::json& arguments) {
  return json::record_from_value<records::VersionListRequest>(arguments);
}

Result<records::DependencyGraphRequest> read_dependency_graph_request(const nlohmann::json& arguments) {
  return json::record_from_value<records::DependencyGraphRequest>(arguments);
}

Result<records::RetryArgs> read_retry_args(const nlohmann::json& arguments) {
  // The length test runs before the record reader, so an array of two or four values gets the
  // fixed text whatever the reader would make of it.
  if (arguments.is_array() && arguments.size() != kRetryArrayLength) {
    return fail(AppError::invalid(std::string(kRetryArgsText)));
  }
  if (!arguments.is_array() && !arguments.is_object()) return fail(AppError::invalid(std::string(kRetryArgsText)));
  return retry_from(json::from_value<records::RetryArgs>(arguments));
}

Result<records::ResolutionDownloadArgs> parse_agent_download_args(const nlohmann::json& arguments) {
  const auto refused = [] { return fail(AppError::invalid(std::string(kDownloadArgsText))); };
  if (!arguments.is_object()) return refused();
  auto read = json::from_value<records::ResolutionDownloadArgs>(arguments);
  // The record reader alone does not refuse extra keys: a non-empty `other` does, which holds the
  // call to the listed fields.
  if (!read || !read->other.empty()) return refused();
  // The check's own message is dropped here, while check_download_mod_arguments passes it on.
  if (!download_tasks::validate_classification_input(read->hints)) return refused();
  return std::move(*read);
}

Result<McpDownloadArgs> check_download_mod_arguments(const nlohmann::json& arguments) {
  const auto refused = [] { return fail(AppError::invalid(std::string(kMcpDownloadArgsText))); };
  if (!arguments.is_object()) return refused();
  for (const auto& [key, value] : arguments.items()) {
    if (key != "resolution_id" && key != "gameId" && key != "gameName") return refused();
  }
  const auto id = arguments.find("resolution_id");
  if (id == arguments.end() || !id->is_string()) return refused();
  McpDownloadArgs out;
  // The parsed id, not the text as sent, goes on to the store lookup.
  auto canonical = sources::parse_resolution_id(id->get_ref<const std::string&>());
  if (!canonical) return fail(std::move(canonical.error()));
  out.resolution_id = std::move(*canonical);
  const auto game_id = arguments.find("gameId");
  const auto game_name = arguments.find("gameName");
  // Presence is tested, not value: {"gameId": null} counts as given and then fails the string
  // test, and a null beside a real gameName is refused as two targets.
  const bool has_id = game_id != arguments.end();
  const bool has_name = game_name != arguments.end();
  if (!has_id && !has_name) return out;
  if (has_id && has_name) return refused();
  const auto& target = has_id ? *game_id : *game_name;
  if (!target.is_string()) return refused();
  (has_id ? out.game_id : out.game_name) = target.get<std::string>();
  auto checked = download_tasks::validate_classification_input(
      records::ClassificationInput{out.game_id, out.game_name, {}, {}});
  if (!checked) return fail(std::move(checked.error()));
  return out;
}

std::string normalize_retry_arguments(std::string_view raw) {
  const std::string refused(records::kRefusedArguments);
  auto value = json::read_json_value(raw);
  if (!value) return refused;
  auto read = read_retry_args(*value);
  if (!read) return refused;
  if (!util::is_canonical_uuid_text(read->artifact_id)) return refused;
  if (!game_target_passes(read->game_id, read->game_name)) return refused;
  // Written from the record, so the array form and the object form of one call end up as the same
  // stored text.
  return json::write(*read);
}

}  // namespace vlm::agent
