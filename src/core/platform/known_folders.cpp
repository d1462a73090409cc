#include "core/platform/known_folders.hpp"

#include <cstdlib>
#include <string>

namespace vlm::platform {
namespace {

// The XDG rule shared by the base folders: the variable when it names an absolute path (an empty
// or relative value is ignored), else the default below the home folder.
Result<std::filesystem::path> xdg_folder(const char* variable, const std::filesystem::path& below_home) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  auto home = user_home_folder();
  if (!home) {
    return fail(AppError::io(std::string("neither ") + variable + " nor HOME names the user's folder", "not found"));
  }
  return *home / below_home;
}

}  // namespace

Result<std::filesystem::path> user_home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(AppError::io("HOME names no folder", "not found"));
  return std::filesystem::path(home);
}

Result<std::filesystem::path> user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

}  // namespace vlm::platform
