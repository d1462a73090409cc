// The usage event of a committed apply, decided from what the database records about its
// transaction. Takes the database lock; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db/manager_db.hpp"

namespace vlm::transaction {

// "mod_archive_import_committed" for an archive import alone, "trash_restored" for a trash restore
// alone, "plugin_installed" for an adapter deployment whose slug is among `reconciled_slugs` (the
// slugs the reconciliation after the apply reported); none for anything else, other combinations
// and a failed query included.
std::optional<std::string> apply_plan_usage_event(const db::ManagerDb& db, std::string_view transaction_id,
                                                  const std::vector<std::string>& reconciled_slugs);

}  // namespace vlm::transaction
