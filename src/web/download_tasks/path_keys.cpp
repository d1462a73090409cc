/*
 * Reduces paths to comparison keys and gathers those keys for a check that the caller supplies.
 * Both collectors work alike: destinations go into a set, install paths into a map by install id,
 * and the check's status is returned unchanged. They differ in where the destinations come from,
 * file operations or transaction entries.
 */
#include "web/download_tasks/path_keys.hpp"

#include <algorithm>

#include "core/paths/paths.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"

namespace vlm::download_tasks {
namespace {

std::string key_of(const std::filesystem::path& path) { return path_key(path.native()); }

InstallPathMap install_keys(std::span<const InstallPathPair> installs) {
  InstallPathMap out;
  for (const auto& [id, path] : installs) out[id] = key_of(path);
  return out;
}

// The one path an operation writes: its only path, or its destination.
const std::string& destination_of(const records::FileOp& op) {
  // The explicit reference return type avoids a copy; the result points into op and must not
  // outlive it. An alternative added to FileOp needs a string member dst to compile here.
  return std::visit([](const auto& o) -> const std::string& { return o.dst; }, op);
}

}  // namespace

std::string normalize_path_separators_text(std::string_view path) {
  std::string text = util::utf8_lossy(paths::display_path(std::filesystem::path(std::string(path))));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::filesystem::path normalize_path_separators(const std::filesystem::path& path) {
  return std::filesystem::path(normalize_path_separators_text(path.native()));
}

// For example "Mods\Foo/Manifest.JSON" and "mods/foo/manifest.json" share one key. Keys are for
// comparing, not for opening files, since the letter case is lost.
std::string path_key(std::string_view path) { return util::lower_case_full(normalize_path_separators_text(path)); }

AppError conflict_error(std::string text) { return AppError::conflict(std::move(text)); }

Status collect_restore_install_paths(std::span<const records::FileOp> operations, std::span<const InstallPathPair> installs,
                                     const RestorePlanCheck& check) {
  RestorePathSet destinations;
  // Operations that write the same key collapse into one entry, so the check cannot tell how many
  // there were.
  for (const auto& op : operations) destinations.insert(key_of(destination_of(op)));
  return check(destinations, install_keys(installs));
}

Status collect_transaction_install_paths(std::span<const std::filesystem::path> entry_paths,
                                         std::span<const InstallPathPair> installs, const RestorePlanCheck& check) {
  RestorePathSet destinations;
  for (const auto& path : entry_paths) destinations.insert(key_of(path));
  return check(destinations, install_keys(installs));
}

}  // namespace vlm::download_tasks
