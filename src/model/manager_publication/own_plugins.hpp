// The account's own manager plug-ins on the maker platform, read back only through its tools: one
// page, the one plug-in with a slug, its stored texts, and the read-back that confirms a
// publication whose outcome stayed unknown. A reply that fails its checks is never used (Other
// "无法核实 Marrowick管理器插件响应"). Calls go one after the other on the caller's session; the
// database is touched only by the read-back's final update.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "model/manager_publication/remote.hpp"
#include "records/publication.hpp"

namespace vlm::manager_publication {

inline constexpr std::string_view kDuplicateSlugText = "Marrowick账号下有多个相同 slug 的插件，请核对后重新预览";
inline constexpr std::string_view kBadPageSizeText = "每页可查询 1–100 个插件";
inline constexpr std::uint32_t kOwnPluginPageSize = 100;
inline constexpr std::uint32_t kDefaultCommandPageSize = 20;

// One page of at most `limit` plug-ins from `offset`, every item valid and no id twice.
Result<std::vector<records::PublishedPlugin>> request_own_plugin_page(ManagerPluginRemote& remote, std::uint32_t limit,
                                                                      std::uint32_t offset, std::stop_token cancel);

// The stored texts of the plug-in `plugin_id`, its tags a valid list.
Result<records::OwnPluginTexts> request_own_plugin_texts(ManagerPluginRemote& remote, std::int64_t plugin_id,
                                                         std::stop_token cancel);

// Pages through every own plug-in (100 at a time) for the one whose slug is `slug` exactly; none
// when there is none. Conflict "Marrowick账号下有多个相同 slug 的插件，请核对后重新预览" for two.
Result<std::optional<records::PublishedPlugin>> find_own_manager_plugin_by_slug(ManagerPluginRemote& remote,
                                                                                std::string_view slug,
                                                                                std::stop_token cancel);

// For an `unknown` record: the plug-in found by slug matches it, its texts are the ones sent, it
// is found again unchanged, the credential is the bound one before and after; then the record is
// stored `completed` with that plug-in. None when it cannot be confirmed (nothing written).
Result<std::optional<records::PublicationRecord>> fetch_own_plugin_texts(ManagerPluginRemote& remote,
                                                                         const records::PublicationRecord& record,
                                                                         const ManagerPublicationContext& ctx,
                                                                         std::stop_token cancel);

}  // namespace vlm::manager_publication
