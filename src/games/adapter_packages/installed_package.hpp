// Reading an installed external adapter package back: its registered version and switch and the
// two texts in its folder, given only while the folder, the registry row, its Skill row and a
// committed deployment all agree.
#pragma once

#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"

namespace vlm::adapter_packages {

struct InstalledPluginPackage {
  std::string slug;
  std::string version;
  bool enabled = false;
  std::string adapter_json;
  std::string skill_markdown;

  bool operator==(const InstalledPluginPackage&) const = default;
};

// Holds the workflow lock, then the file-transaction lock, for the whole read, and reconciles the
// registry first. The slug must be free for an external package; NotFound "适配包: {slug}" without
// a row; Denied "适配包安装位置与登记不一致" when the row points elsewhere; Denied
// "适配包的 Skill 位置或来源与登记不一致" without the matching skills row; then the verification of
// the folder against the row and the committed deployments.
Result<InstalledPluginPackage> read_installed_plugin_package(const transaction::TransactionContext& ctx,
                                                             std::string_view slug);

}  // namespace vlm::adapter_packages
