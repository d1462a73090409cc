// The checks that guard compress and extract entries of a file plan beyond those the engine runs
// itself (protected paths and an absent target): the name rules of every name an archive entry
// packs or unpacks, the archive format a target name selects, and the refusal of plans whose
// other entries touch an archive entry's source or target. Pure, apart from nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction_archive {

// One name of a folder tree or of a compress source: valid UTF-8, accepted by the archive entry
// rules, and a single component ("a/b", "a\b" and "a/" are refused as separators).
Result<std::string> validate_archive_entry_name(std::string_view name);

// The last component of a compress source, validated as an entry name; a path without one is
// Invalid "压缩源必须是普通文件夹".
Result<std::string> compress_source_name(std::string_view source);

// "zip" or "7z" from the target's extension in any letter case, else Invalid
// "压缩目标必须以 .zip 或 .7z 结尾".
Result<std::string> check_compress_target_extension(std::string_view target);

// Refuses, with the Conflict "归档的源或目标不能同时被本计划修改", a plan in which another entry
// writes into, over or around an archive entry's source, writes the same target, or writes the
// target's folder or a path inside the target. Paths are compared in full Unicode lower case.
Status check_archive_op_conflicts(const std::vector<records::PlannedEntry>& entries);

}  // namespace vlm::transaction_archive
