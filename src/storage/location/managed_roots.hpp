// The managed roots: the canonical data root with its standard folders, and the fixed
// application folder when the data root was moved away from it. Read-only after start-up and
// shared by all threads. The checks read the file system at the moment they run.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/paths/paths.hpp"
#include "core/util/thread_scope.hpp"

namespace vlm::storage_location {

// The standard folders of the data root, in the order they are made sure of.
inline constexpr std::string_view kStandardFolders[] = {
    "downloads", "Mods", "downloads/incoming", "downloads/Playwright", "staging", "backups", "trash", "plugins",
    "skills",    "logs"};

struct ManagedRoots {
  std::filesystem::path data_root;
  // The fixed application folder; absent while it is the data root itself.
  std::optional<std::filesystem::path> app_folder;

  std::filesystem::path downloads_dir() const { return data_root / "downloads"; }
  std::filesystem::path incoming_dir() const { return data_root / "downloads" / "incoming"; }
  std::filesystem::path playwright_dir() const { return data_root / "downloads" / "Playwright"; }
  std::filesystem::path mods_dir() const { return data_root / "Mods"; }
  std::filesystem::path staging_dir() const { return data_root / "staging"; }
  std::filesystem::path backups_dir() const { return data_root / "backups"; }
  std::filesystem::path snapshots_dir() const { return data_root / "backups" / "snapshots"; }
  std::filesystem::path trash_dir() const { return data_root / "trash"; }
  std::filesystem::path plugins_dir() const { return data_root / "plugins"; }
  std::filesystem::path skills_dir() const { return data_root / "skills"; }
  std::filesystem::path logs_dir() const { return data_root / "logs"; }
};

// Creates and canonicalises the data root and makes sure of every standard folder through the
// safe file layer (a link on the way stops it). The application folder is left absent.
Result<ManagedRoots> manager_root_paths(const std::filesystem::path& data_root);

// Fills in the canonical fixed application folder when it is not the data root.
ManagedRoots with_app_folder(ManagedRoots roots, const std::filesystem::path& app_folder);

// `dir` is a plain folder, not a link, and its own canonical form; else Denied
// "管理器目录已被链接或其他文件替换: {}". Missing or unreadable: Io.
Status check_dir_not_relinked(const ManagedRoots& roots, const std::filesystem::path& dir);

// Resolves `path` for a caller that may act in the data root and the `registered` game folders
// (or anywhere, with `any_location`), never in the credential area or on a ".env" name.
Result<std::filesystem::path> check_registered_root_intact(const ManagedRoots& roots, const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& registered,
                                                           bool any_location);

// While one of these lives on a thread, check_registered_root_intact on that thread finds out once
// whether the data root and each registered root are still their own canonical folders, instead
// of once per path, and the folders on the way to the paths it resolves are remembered as well
// (paths::FolderWayReuse): a run checks them again for every step by opening a new one per step.
// Only a root found intact is remembered. An inner scope shares the outer one.
class RootCheckReuse {
 public:
  RootCheckReuse();
  ~RootCheckReuse();

  struct Memo;

 private:
  util::ThreadScope<Memo> scope_;
  paths::FolderWayReuse ways_;
};

// The absolute form of a registered root: the root itself where it resolves to itself (under a
// RootCheckReuse, as found there), else absolutize_path of it.
Result<std::filesystem::path> absolute_registered_root(const std::filesystem::path& root);

// The absolute, canonical form of `path` when it lies in one of `allowed` (each made absolute
// and canonical too, names compared exactly); else the PathEscape "{} 不在允许的目录内 ({})".
Result<std::filesystem::path> resolve_within_allowed_roots(const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& allowed);

// True when `path` and the data root (or the application folder) lie one under the other.
bool overlaps_manager_data(const ManagedRoots& roots, const std::filesystem::path& path);

}  // namespace vlm::storage_location
