// Online identity of a folder no adapter recognises, in three steps the user confirms: a local
// preview (nothing leaves the machine), a web search for the one public query the user approved
// (stored as evidence bound to the folder's fingerprint), and the confirmation that registers the
// folder under a name chosen for one web candidate. Candidates stay untrusted: nothing is bound or
// installed on their strength.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/identity/evidence.hpp"
#include "games/identity/identity_records.hpp"
#include "games/registry/game_record.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/search/search.hpp"

namespace vlm::game_identity {

inline constexpr std::string_view kSearchConfirmation = "SEARCH_GAME_IDENTITY";
inline constexpr std::string_view kConfirmConfirmation = "CONFIRM_GAME_IDENTITY";
inline constexpr std::string_view kPreviewWarning =
    "仅将你确认的公开搜索词发送给 Bing；本地名称信号留在本机。网页候选未经验证，不会自动关联适配包。";
inline constexpr std::string_view kPreviewOutdatedText = "目录预览已失效，请重新检查目录";
inline constexpr std::string_view kBadGameNameText = "游戏名称不能为空、含首尾空白、路径或控制字符";
inline constexpr std::uint64_t kIdentitySearchCount = 5;

// The local look at a folder: fingerprint, identification, name signals and a suggested query.
// No lock, no database table of its own, no network.
Result<GameIdentityPreview> preview_game_identity(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                  std::string_view directory);

struct IdentitySearchRequest {
  std::string directory;
  std::string expected_fingerprint;
  std::string public_query;
  std::string confirmation;
};

// Searches the web for the approved query (or reuses an identical recent search) and stores the
// answer as evidence. Holds the file-transaction lock only to re-check and store.
Result<GameIdentitySearch> search_game_identity(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                const EvidenceKey& key, const web_search::WebSearchService* web,
                                                const IdentitySearchRequest& request, std::stop_token cancel);

struct IdentityConfirmation {
  std::string search_id;
  std::uint64_t candidate_index = 0;
  std::string name;
  std::string confirmation;
};

// Whether the name may be the confirmed name of a game.
bool is_acceptable_confirmed_name(std::string_view name);

// Registers the searched folder under the confirmed name, in one transaction under the
// file-transaction lock, and retires the folder's searches.
Result<games::GameRecord> confirm_game_identity(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                const EvidenceKey& key, const IdentityConfirmation& request);

}  // namespace vlm::game_identity
