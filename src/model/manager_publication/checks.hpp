// The rules of manager plug-in publication that change nothing: tag lists and their comparison as
// sets, the version a publication takes above the platform's, the validity of a plug-in record the
// platform sent and whether it is the plug-in a publication made, the agreement of a stored
// preview's versions, tags and snapshot, the rule that decides whether a publication of a slug may
// begin, and the record's JSON text for the front end. Pure, except the conflict rule, which reads
// manager.db inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/publication.hpp"
#include "storage/db/connection.hpp"

namespace vlm::manager_publication {

inline constexpr std::string_view kPublicationChangedText = "插件发布记录、批准或原始文件已更改，请重新检查";
inline constexpr std::string_view kUnverifiableReplyText = "无法核实 Marrowick管理器插件响应";
inline constexpr std::string_view kVersionTooLongText = "远程版本已达到适配包允许的版本长度";
inline constexpr std::string_view kPublishingNowText = "该插件正在发布，请等待本次发布完成";
inline constexpr std::string_view kUnconfirmedPublicationText = "该插件有尚未确认的发布，请打开发布记录查看状态";
inline constexpr std::string_view kAlreadyRecordedText = "该插件已有发布记录，请重新预览并核对当前账号的插件归属";
inline constexpr std::string_view kVersionPublishedText = "该插件的此版本已发布，请重新预览新版本";
// The largest id JSON numbers carry exactly on the platform's side (2^53 - 1).
inline constexpr std::int64_t kMaxPlatformId = 9007199254740991;
inline constexpr std::size_t kMaxTagListItems = 256;
inline constexpr std::size_t kMaxTagBytes = 8192;
inline constexpr std::size_t kMaxTagsTotalBytes = 65536;
inline constexpr std::size_t kMaxPluginNameBytes = 8192;
inline constexpr std::size_t kMaxPluginReasonBytes = 65536;

// The texts as a set in ascending byte order, or nothing when the list is refused: more than 256
// items, an item empty or over 8192 bytes, holding a character below U+0020 or in U+007F..U+009F,
// with white space at either end, or given twice.
std::optional<std::set<std::string>> validate_string_list(std::span<const std::string> items);

// A tag list a publication may carry: it passes validate_string_list and its texts come to at most
// kMaxTagsTotalBytes.
bool valid_tag_list(std::span<const std::string> tags);

// Both lists pass validate_string_list and their tags give the same keys (tag_key_set), in any
// order.
bool same_tag_set(std::span<const std::string> a, std::span<const std::string> b);

// The version to publish: the adapter's own when there is no remote version or it is above it;
// else the remote's core when the remote is a pre-release; else the remote raised by one in its
// last component that still fits the 128-byte version limit (Invalid
// "远程版本已达到适配包允许的版本长度" when none does). Invalid SemVer texts are the version rule's
// Invalid error.
Result<std::string> check_remote_publication_version(std::string_view adapter_version,
                                                     const std::optional<std::string>& remote_version);

// Conflict "插件发布记录、批准或原始文件已更改，请重新检查".
AppError publication_changed_error();
// Other "无法核实 Marrowick管理器插件响应".
AppError unverifiable_manager_response_error();

// Ids in 1..2^53-1, a valid slug and version, a valid tag list of at most 65536 bytes, a name of
// at most 8192 bytes and a reason of at most 65536 bytes.
bool check_published_plugin(const records::PublishedPlugin& plugin);

// The platform's plug-in is well formed and is the one this preview publishes: the same slug and
// version, the target's plug-in id for a release, no more tags than the preview (tags on both
// sides or on neither), the listing's title as its name, and a release other than the snapshot's.
bool manager_publication_inputs_match(const records::PublishedPlugin& plugin,
                                      const records::ManagerPublicationPreview& preview);

// manager_publication_inputs_match, and the same tag set as the preview.
bool remote_matches_manager_publication(const records::PublishedPlugin& plugin, const records::PublicationRecord& record);

// A preview with a snapshot agrees with itself: listing and original version present, a version
// floor above the remote version, tags equal to the listing's, remote version and release id
// exactly for a release target, well-formed hashes and binding, and the version the version rule
// gives. The changed-record Conflict, or the version rule's Invalid.
Status check_manager_publication_version(const records::PublicationSnapshot& snapshot,
                                         const records::ManagerPublicationPreview& preview);

// Whether a publication of `record`'s slug may begin now, given the other rows of that slug and
// the account's own plug-in of that slug (`own`, none when the platform holds none). Runs inside
// the caller's transaction; one of four Conflict texts, or Db.
Status check_manager_publication_conflicts(db::Connection& conn, const records::PublicationRecord& record,
                                           const std::optional<records::PublishedPlugin>& own);

}  // namespace vlm::manager_publication
