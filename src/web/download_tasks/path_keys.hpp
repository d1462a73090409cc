// Path keys: the one comparison text of a path for the install ownership, exclusivity, output,
// uninstall, replacement, rollback and restore checks (its display form with forward slashes
// only, in Unicode lower case), and the collections of keys that those checks hand to the
// installs' own check. Pure; the check itself is the caller's.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/file_plan.hpp"

namespace vlm::download_tasks {

// Display form, lossy Unicode text, every backslash a forward slash; nothing else changes.
std::filesystem::path normalize_path_separators(const std::filesystem::path& path);
// The same for a path given as text, answered as text.
std::string normalize_path_separators_text(std::string_view path);

// The comparison key of a path: normalize_path_separators, then Unicode full lower case, because
// the game sees a case-insensitive disk. Two paths name one file for install bookkeeping exactly
// when their keys are equal, so two manifests that name a file in different letter case share it.
std::string path_key(std::string_view path);

// Conflict carrying the text.
AppError conflict_error(std::string text);

using InstallPathPair = std::pair<std::string, std::filesystem::path>;
using RestorePathSet = std::set<std::string>;
using InstallPathMap = std::map<std::string, std::string>;
// The installs' check of the collected destination keys against the install records' keys.
using RestorePlanCheck = std::function<Status(const RestorePathSet&, const InstallPathMap&)>;

// The destination keys of a restore plan's operations and the keys of the (install id, path)
// pairs (a later pair of the same id wins), handed to `check`.
Status collect_restore_install_paths(std::span<const records::FileOp> operations, std::span<const InstallPathPair> installs,
                                     const RestorePlanCheck& check);
// The same for an executing transaction, from the paths of its entries.
Status collect_transaction_install_paths(std::span<const std::filesystem::path> entry_paths,
                                         std::span<const InstallPathPair> installs, const RestorePlanCheck& check);

}  // namespace vlm::download_tasks
