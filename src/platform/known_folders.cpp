/*
 * Resolves the user's data folder from the environment: an absolute XDG_DATA_HOME wins, while an
 * unset, empty or relative one falls through to .local/share under HOME.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

namespace vlm::platform {

Result<std::filesystem::path> user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return fail(AppError::io("neither XDG_DATA_HOME nor HOME names the user's data folder", "not found"));
  }
  return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace vlm::platform
