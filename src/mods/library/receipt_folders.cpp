/*
 * Finds the folders from which archives are received: a stored Playwright folder counts only if it
 * names the data root's own folder and passes the disk checks, and a mismatch gives an empty
 * optional, not an error.
 */
#include "mods/library/receipt_folders.hpp"

#include "core/paths/paths.hpp"
#include "storage/mcp_presets/seeding.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::mod_library {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> playwright_receipt_folder(const LibraryContext& context) {
  auto folder_text = mcp_presets::default_playwright_output_dir(context.db);
  if (!folder_text) return fail(std::move(folder_text.error()));
  if (!*folder_text) return std::optional<fs::path>();
  const fs::path folder = context.roots.playwright_dir();
  // Both paths pass the same validation and are compared by component, not as raw text; a preset
  // that writes elsewhere gives no folder.
  if (!paths::path_components_equal(paths::validate_windows_path_text(fs::path(**folder_text)),
                                    paths::validate_windows_path_text(folder))) {
    return std::optional<fs::path>();
  }
  // A folder that was replaced by a link or removed is not a receipt folder until it is repaired.
  if (!storage_location::check_dir_not_relinked(context.roots, folder) ||
      !storage_location::check_registered_root_intact(context.roots, folder, {}, false)) {
    return std::optional<fs::path>();
  }
  return std::optional<fs::path>(folder);
}

fs::path incoming_folder_path(const fs::path& data_root) { return data_root / "downloads" / "incoming"; }

}  // namespace vlm::mod_library
