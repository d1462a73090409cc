// Archives for the tests, made by the real 7-Zip from folders written here, and the switch that
// makes the archive layer find the installed 7-Zip on PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "files/archive/seven_zip.hpp"

namespace vlm::transaction_archive::testing {

// The process-wide resource folder holds no 7-Zip of its own, so the one on PATH runs.
inline void use_installed_7zip() { archive::set_resource_folder("/nonexistent-resources"); }

// Packs the contents of `folder` (its entries at the archive's top) into `archive`.
inline void pack_with_7zip(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  const std::string command = "cd '" + folder.string() + "' && 7zz a -bd -y '" + archive.string() + "' . >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("7zz a failed: " + command);
}

}  // namespace vlm::transaction_archive::testing
