// How the Mods library trusts a finished download handed to it: the proof that the receipt still
// matches what manager.db holds, by id and by path. Reads manager.db under its lock.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::download_tasks {

inline constexpr std::string_view kReceiptMismatchText = "完成下载的目录记录不匹配";

// The stored row that this receipt stands for: the row of its id must be the row stored under
// that row's path, and must equal the receipt in every field, either as stored or in its
// normalised form (project pages in their canonical form). Any mismatch is Conflict
// "完成下载的目录记录不匹配"; database failures pass through.
Result<ReceiptRow> validate_download_receipt(const db::ManagerDb& db, const ReceiptRow& receipt);

}  // namespace vlm::download_tasks
