// The checks an install plan makes of its payload before it plans anything, and of the finished
// file plan before it records it: which files may be installed at all, that every planned copy
// reads exactly the verified bytes, that the target volume has room, the installed-file list kept
// with the install, and the trash moves of a replaced install's leftover files. Reads file
// metadata and manager.db (trash checks); writes nothing.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "files/trash/move.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"

namespace vlm::mod_installs {

// Every copied file counts its size plus this much toward the disk allowance.
inline constexpr std::uint64_t kPerFileAllowance = 4096;

inline constexpr std::string_view kPayloadNotFileText = "载荷必须是普通文件，不能是符号链接";
inline constexpr std::string_view kPayloadNameText = "载荷文件名无效";
inline constexpr std::string_view kPayloadRefusedText = "不能安装下载片段、隔离文件或缓存元数据";
inline constexpr std::string_view kSourcesMismatchText = "安装预览的源路径或内容与已验证载荷不符";
inline constexpr std::string_view kBudgetOverflowText = "安装空间预算溢出";
inline constexpr std::string_view kNoVolumeText = "无法检查安装卷可用空间";

// The payload, resolved inside the data root's "downloads" or "staging" folder: a plain file (no
// link), with a UTF-8 name that is no download fragment, quarantined file or cached metadata.
Result<std::filesystem::path> check_install_payload(const transaction::TransactionContext& ctx,
                                                    const std::filesystem::path& payload);

// Verified staged files of an archive payload: path -> SHA-256.
using StagedFiles = std::map<std::filesystem::path, std::string>;

// Every copy reads the payload itself (single file) or a staged file with its verified digest.
Status verify_plan_sources(const records::FilePlan& plan, const std::filesystem::path& payload,
                           const std::optional<StagedFiles>& staged);

// The copies fit on the install root's volume (its nearest existing folder), keeping the reserve.
Status check_install_disk_space(const records::FilePlan& plan, const std::filesystem::path& install_root,
                                std::stop_token stop);

// One installed file per copy, in plan order; `before` only outside a replacement.
std::vector<records::InstalledFile> build_installed_files(const records::FilePlan& plan, bool replacement);

// What a replacement needs of the install it replaces.
struct ReplacedInstall {
  std::string name;
  std::optional<std::string> game_id;
  std::vector<records::InstalledFile> files;
};

// The trash moves (and their items) of the replaced install's files that the new copies do not
// write again, labelled "替换 <name> 版本；请通过替换事务回滚还原".
Result<std::vector<trash::TrashEntry>> plan_replacement_trash(const transaction::TransactionContext& ctx,
                                                              const std::vector<records::CopyOp>& copies,
                                                              const ReplacedInstall& replaced);

}  // namespace vlm::mod_installs
