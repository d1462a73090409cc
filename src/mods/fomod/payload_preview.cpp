#include "mods/fomod/payload_preview.hpp"

#include <filesystem>

#include "core/logging/logging.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "mods/fomod/config.hpp"

namespace vlm::fomod {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velmora_lib::fomod";

// The preview's own folder under "fomod-previews": removed when the preview ends, but only while
// the path still names the folder this preview created, so a folder swapped in meanwhile is
// never touched.
class OwnedPreviewFolder {
 public:
  OwnedPreviewFolder(std::string path, platform::FileIdentity identity) : path_(std::move(path)), identity_(identity) {}
  OwnedPreviewFolder(const OwnedPreviewFolder&) = delete;
  OwnedPreviewFolder& operator=(const OwnedPreviewFolder&) = delete;
  ~OwnedPreviewFolder() {
    if (auto removed = safe_fs::remove_dir_tree_if_same(path_, identity_); !removed) {
      logging::log(logging::Level::Warn, kLogTarget, kCleanupFailedLog,
                   {{"path", path_}, {"error", removed.error().debug()}});
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::FileIdentity identity_;
};

Status require_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return fail(AppError::io(path.string() + ": " + ec.message(), "not found"));
  if (!fs::is_regular_file(status)) return fail(AppError::denied(std::string(kNotRegularFileText)));
  return {};
}

}  // namespace

Result<FomodPreview> preview_fomod_payload(const storage_location::ManagedRoots& roots, std::string_view archive_path,
                                           std::stop_token cancel) {
  for (const fs::path& dir : {roots.data_root, roots.downloads_dir(), roots.staging_dir()}) {
    if (auto s = storage_location::check_dir_not_relinked(roots, dir); !s) return fail(s.error());
  }
  if (auto s = paths::reject_nul_path_text(archive_path); !s) return fail(s.error());
  const fs::path given{std::string(archive_path)};
  if (!given.is_absolute()) {
    return fail(AppError::path_escape(std::string(archive_path) + " 不是绝对路径"));
  }
  // A link is refused before anything resolves it, so the checks below see the file itself.
  if (auto s = require_regular_file(given); !s) return fail(s.error());
  auto resolved = storage_location::check_registered_root_intact(roots, given, {}, false);
  if (!resolved) return fail(resolved.error());
  if (!paths::path_starts_with_components_exact(roots.downloads_dir(), *resolved) &&
      !paths::path_starts_with_components_exact(roots.staging_dir(), *resolved)) {
    return fail(AppError::path_escape(paths::display_path(*resolved) + " 不在下载或暂存目录内"));
  }
  if (auto s = require_regular_file(*resolved); !s) return fail(s.error());
  const std::string display = paths::display_path(*resolved);
  if (!util::is_valid_utf8(display)) return fail(AppError::invalid("path contains invalid UTF-8 characters"));

  auto sha256 = archive::verify_payload_length(resolved->string(), cancel);
  if (!sha256) return fail(sha256.error());

  const fs::path previews = roots.staging_dir() / kPreviewFolderName;
  if (auto s = safe_fs::ensure_dir_path(previews.string()); !s) return fail(s.error());
  auto held = safe_fs::create_dir_existing_parent((previews / util::new_uuid_v4()).string());
  if (!held) return fail(held.error());
  auto identity = safe_fs::held_directory_identity(*held);
  if (!identity) return fail(identity.error());
  const OwnedPreviewFolder owned(identity->second, identity->first);

  // The extraction makes its own new folder inside the owned one, so that whatever it leaves
  // behind on failure is still removed with the owned folder.
  auto staged = archive::extract_archive_to_staging(resolved->string(), (fs::path(owned.path()) / "archive").string(),
                                                    *sha256, cancel);
  if (!staged) return fail(staged.error());
  return read_fomod_module_config(*staged, display, *sha256);
}

}  // namespace vlm::fomod
