// The user's folders by the XDG base directory rules, the Linux form of the Windows known folders.
// Reads the environment only.
#pragma once

#include <filesystem>

#include "core/error/app_error.hpp"

namespace vlm::platform {

// $XDG_DATA_HOME when it is set to an absolute path (the rules ignore an empty or relative
// value), else $HOME/.local/share. Fails when neither names a folder.
Result<std::filesystem::path> user_data_folder();
// $XDG_CONFIG_HOME by the same rules, else $HOME/.config.
Result<std::filesystem::path> user_config_folder();
// $HOME when it is set and not empty.
Result<std::filesystem::path> user_home_folder();

}  // namespace vlm::platform
