#include "storage/settings/permission_mode.hpp"

#include <algorithm>

namespace vlm::settings {

Status check_permission_mode_value(std::string_view text) {
  if (std::ranges::find(kPermissionModes, text) != kPermissionModes.end()) return {};
  return fail(AppError::invalid(std::string(kInvalidPermissionModeText)));
}

}  // namespace vlm::settings
