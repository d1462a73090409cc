// To which game a download belongs: the caller's classification, its format rules, and the
// checked form stored in a receipt. The game id is looked up in manager.db; everything else is
// pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/read_error.hpp"
#include "records/download.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::download_tasks {

inline constexpr std::size_t kMaxClassificationIdBytes = 128;
inline constexpr std::size_t kMaxAuthorHintBytes = 256;
inline constexpr std::size_t kMaxStoredGameIdBytes = 512;
inline constexpr std::string_view kGameNameText = "游戏名称为空或含控制字符";
inline constexpr std::string_view kAuthorHintText = "作者提示必须是公开作者名，不能是链接";

// What a caller says about a download ({"gameId","gameName","author","projectPage"}) and its
// checked form ({"game_name","game_id","project_page","author_hint"}).
using ClassificationInput = records::ClassificationInput;
using NativeDownloadIntent = records::NativeDownloadIntent;

struct AuthorHint {
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_" (task ids and game ids).
bool is_plain_identifier(std::string_view text);

// The game name trimmed; Invalid "游戏名称为空或含控制字符".
Result<std::string> check_game_name_text(std::string_view name);
// The project page in its serialised form and the trimmed author; Invalid texts of the project
// page rule or "作者提示必须是公开作者名，不能是链接".
Result<AuthorHint> validate_author_hint(const std::optional<std::string>& project_page,
                                        const std::optional<std::string>& author);
// The format rules of a classification: Invalid "登记游戏 ID 或游戏名称格式无效", then the
// author-hint rule.
Result<AuthorHint> validate_classification_input(const ClassificationInput& input);
// The classification check: the game name rule, a stored game id (at most 512 bytes, not blank,
// no control character; Invalid "原始下载归类的游戏标识无效"), then the author-hint rule.
Result<NativeDownloadIntent> parse_download_classification(std::string_view game_name,
                                                           const std::optional<std::string>& game_id,
                                                           const std::optional<std::string>& project_page,
                                                           const std::optional<std::string>& author_hint);
// The game of a download: the format rules, exactly one of gameId and gameName, a game id looked
// up among the registered games (NotFound "游戏: <id>"). Reads manager.db under its lock.
Result<NativeDownloadIntent> resolve_download_game(const ClassificationInput& input, const db::ManagerDb& db);

// The intent without its project page when that page is the download address itself.
NativeDownloadIntent strip_download_url_page(NativeDownloadIntent intent, std::string_view download_url);
// The project page check with the query removed; absent when it fails or exceeds 2048 bytes.
std::optional<std::string> normalize_project_page(std::string_view text);

// JSON forms (records of the strict JSON layer).
std::expected<ClassificationInput, json::ReadError> classification_from_value(const nlohmann::json& value);
std::string write_native_download_intent(const NativeDownloadIntent& intent);

}  // namespace vlm::download_tasks
