/*
 * Turns what a caller says about a download into the checked intent that a receipt stores.
 * Commands enter through resolve_download_game, which applies the caller's format rules, settles
 * the game name and passes the result to parse_download_classification. That second check is
 * looser and runs again when an intent is saved with a receipt, so it has to accept values that
 * already went through it. No state is kept here; the database is read for the name of a
 * registered game.
 */
#include "web/download_tasks/classification.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "web/download_tasks/records.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::download_tasks {
namespace {

constexpr std::string_view kGameFormatText = "登记游戏 ID 或游戏名称格式无效";
constexpr std::string_view kStoredGameIdText = "原始下载归类的游戏标识无效";
constexpr std::string_view kChooseGameText = "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）";
constexpr std::string_view kGameNotFoundPrefix = "游戏: ";
constexpr std::string_view kSchemeMark = "://";

// The control character test looks at the untrimmed name, so "Game" followed by a tab is refused,
// not tidied. A name containing "://" is taken for a link.
bool is_plain_game_name(std::string_view name) {
  const auto trimmed = util::trim_white_space(name);
  return !trimmed.empty() && !util::contains_control_character(name) && name.find(kSchemeMark) == std::string_view::npos;
}

}  // namespace

// The ranges are spelled out so that the answer does not depend on the locale.
// download_progress_event_payload relies on this set when it writes a task id into JSON without
// escaping.
bool is_plain_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxClassificationIdBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> check_game_name_text(std::string_view name) {
  const auto trimmed = util::trim_white_space(name);
  if (trimmed.empty() || util::contains_control_character(name)) {
    return fail(AppError::invalid(std::string(kGameNameText)));
  }
  return std::string(trimmed);
}

Result<AuthorHint> validate_author_hint(const std::optional<std::string>& project_page,
                                        const std::optional<std::string>& author) {
  AuthorHint out;
  if (project_page) {
    auto page = sources::validate_project_page_url(*project_page);
    if (!page) return fail(std::move(page.error()));
    out.project_page = std::move(*page);
  }
  if (author) {
    const auto trimmed = util::trim_white_space(*author);
    // Length is measured after trimming, so surrounding white space does not use up the 256 bytes.
    // An absent author is fine, but one that is given and blank is an error.
    if (trimmed.empty() || trimmed.size() > kMaxAuthorHintBytes || util::contains_control_character(trimmed) ||
        trimmed.find(kSchemeMark) != std::string_view::npos) {
      return fail(AppError::invalid(std::string(kAuthorHintText)));
    }
    out.author_hint = std::string(trimmed);
  }
  return out;
}

Result<AuthorHint> validate_classification_input(const ClassificationInput& input) {
  const bool id_ok = !input.game_id || is_plain_identifier(*input.game_id);
  const bool name_ok = !input.game_name || is_plain_game_name(*input.game_name);
  // An absent field passes, so an input with neither id nor name gets through here. The rule that
  // exactly one is given belongs to resolve_download_game.
  if (!id_ok || !name_ok) return fail(AppError::invalid(std::string(kGameFormatText)));
  return validate_author_hint(input.project_page, input.author);
}

Result<NativeDownloadIntent> parse_download_classification(std::string_view game_name,
                                                           const std::optional<std::string>& game_id,
                                                           const std::optional<std::string>& project_page,
                                                           const std::optional<std::string>& author_hint) {
  auto name = check_game_name_text(game_name);
  if (!name) return fail(std::move(name.error()));
  // Wider than is_plain_identifier: a stored id may hold dots or inner spaces. Trimming serves the
  // blank test alone; the id is kept as given.
  if (game_id && (game_id->size() > kMaxStoredGameIdBytes || util::trim_white_space(*game_id).empty() ||
                  util::contains_control_character(*game_id))) {
    return fail(AppError::invalid(std::string(kStoredGameIdText)));
  }
  auto hint = validate_author_hint(project_page, author_hint);
  if (!hint) return fail(std::move(hint.error()));
  return NativeDownloadIntent{std::move(*name), game_id, std::move(hint->project_page), std::move(hint->author_hint)};
}

Result<NativeDownloadIntent> resolve_download_game(const ClassificationInput& input, const db::ManagerDb& db) {
  auto hint = validate_classification_input(input);
  if (!hint) return fail(std::move(hint.error()));
  // Equal presence means both or neither: two values could name different games, and none names no
  // game.
  if (input.game_id.has_value() == input.game_name.has_value()) {
    return fail(AppError::invalid(std::string(kChooseGameText)));
  }
  std::string game_name;
  if (input.game_id) {
    // The guard ends with this block, so the lock is not held while the intent is parsed. The
    // result has two layers: an error is a database failure, an empty optional is an id without a
    // row.
    auto guard = db.lock();
    auto found = guard->query_optional("SELECT name FROM games WHERE id=?1", {*input.game_id},
                                       [](const db::Row& row) { return row.get<std::string>(0); });
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(AppError::not_found(std::string(kGameNotFoundPrefix) + *input.game_id));
    game_name = std::move(**found);
  } else {
    game_name = *input.game_name;
  }
  return parse_download_classification(game_name, input.game_id, hint->project_page, hint->author_hint);
}

NativeDownloadIntent strip_download_url_page(NativeDownloadIntent intent, std::string_view download_url) {
  if (intent.project_page && url::same_url(*intent.project_page, download_url)) intent.project_page.reset();
  return intent;
}

std::optional<std::string> normalize_project_page(std::string_view text) {
  auto page = sources::parse_project_page_url(text);
  if (!page) return std::nullopt;
  // The length test runs on the address without its query, so a long query alone does not get a
  // page dropped here.
  std::string href = page->without_query().href();
  if (href.size() > sources::kMaxProjectPageBytes) return std::nullopt;
  return href;
}

std::expected<ClassificationInput, json::ReadError> classification_from_value(const nlohmann::json& value) {
  return json::from_value<ClassificationInput>(value);
}

std::string write_native_download_intent(const NativeDownloadIntent& intent) { return json::write(intent); }

}  // namespace vlm::download_tasks
