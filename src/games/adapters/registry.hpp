// The installed adapter packages as the rest of the program takes them: the enabled, validated
// package of a slug, checked again on every lookup. Reads the plugins table of manager.db.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "records/adapter.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::adapters {

// The package of `slug`. NotFound "适配包: <slug>" without a row; Denied
// "适配包未启用或未验证: <slug>" unless enabled and validated; the manifest's own refusal;
// Invalid "数据库适配包身份与声明不一致" when its slug or version differ from the row's.
// The caller holds the database lock.
Result<records::GameAdapter> get_enabled_adapter(db::Connection& conn, std::string_view slug);

// get_enabled_adapter under the database lock, held only for the lookup.
Result<records::GameAdapter> with_enabled_adapter_registry(const db::ManagerDb& db, std::string_view slug);

}  // namespace vlm::adapters
