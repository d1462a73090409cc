// Describing a path as a `Fingerprint` (a file's size and digest, a folder's total size and the
// digest of its sorted tree listing) and the checks of transaction files built on it and on file
// identity. Reads the disk without following links; blocking; holds no lock.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {

// None when nothing exists at the path. A link is refused ("不支持链接或特殊文件: {}"), and so is
// a link inside a folder ("目录包含链接或特殊文件: {}"). With `protect`, a ".env" name or the
// retained folder anywhere inside a folder is refused too.
Result<std::optional<records::Fingerprint>> scan_source_tree(std::string_view path, bool protect);

// The path's fingerprint now equals `expected` (both absent counts as equal); otherwise the
// Conflict "事务文件内容已变化: {}".
Status check_fingerprint_unchanged(std::string_view path, const std::optional<records::Fingerprint>& expected);
// The Conflict "事务文件内容已变化: {}" of check_fingerprint_unchanged, for a fingerprint taken
// another way.
AppError content_changed_error(std::string_view path);

// The identity of what exists at the path (links not followed); nothing there is the Conflict
// of retained_identity_message.
Result<platform::FileIdentity> retained_identity_error(std::string_view path);
// "不能确认事务文件的身份，已保留原位等待恢复: {}" naming the path.
AppError retained_identity_message(std::string_view path);

// The same fingerprints compare equal only when kind, size and digest all do.
bool same_fingerprint(const std::optional<records::Fingerprint>& a, const std::optional<records::Fingerprint>& b);

}  // namespace vlm::transaction
