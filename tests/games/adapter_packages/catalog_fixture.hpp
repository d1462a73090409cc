// A plug-in workspace whose engine carries the adapter-package transaction hooks, a recorder in
// place of the plug-in change listener, and catalog releases of the demo package made from the
// fixture texts (another version, or an MCP server, written into its adapter.json).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/transaction_hooks.hpp"
#include "plugin_fixture.hpp"
#include "records/deployment.hpp"

namespace vlm::adapter_packages::testing {

// The demo adapter.json at `version`, declaring one stdio MCP server run by `command` when given.
inline std::string demo_adapter_at(const std::string& version, const std::optional<std::string>& command = {}) {
  nlohmann::json adapter = nlohmann::json::parse(demo_adapter());
  adapter["version"] = version;
  if (command) {
    adapter["mcpServers"] = nlohmann::json::array({{{"id", "demo-tool"},
                                                    {"name", "Demo tool"},
                                                    {"transport", "stdio"},
                                                    {"command", *command},
                                                    {"url", nullptr},
                                                    {"credentialUrl", nullptr}}});
  }
  return adapter.dump(2);
}

inline records::CatalogReleasePackage demo_release(const std::string& version, std::string adapter_json,
                                                   std::string skill = demo_skill()) {
  return records::CatalogReleasePackage{"42", "demo-game", version,
                                        records::package_content(std::move(adapter_json), std::move(skill))};
}

inline std::string sha256_of(const std::string& text) { return util::hex_encode(util::sha256(text)); }

class CatalogWorkspace : public PluginWorkspace {
 public:
  void SetUp() override {
    PluginWorkspace::SetUp();
    register_plugin_transaction_hooks(*ctx().hooks, roots());
    ctx().hooks->set_plugin_change_listener([seen = seen_](const std::string& slug) {
      std::lock_guard lock(seen->mutex);
      seen->slugs.push_back(slug);
    });
  }
  // The slugs the plug-in change listener was told, in order.
  std::vector<std::string> told() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->slugs;
  }
  void forget_told() {
    std::lock_guard lock(seen_->mutex);
    seen_->slugs.clear();
  }
  fs::path package_dir() const { return installed_package_dir(roots(), "demo-game"); }
  std::string file_sha(const std::string& name) const { return sha256_of(vlm::testing::read_file(package_dir() / name)); }
  // The release folders left in staging/plugin-catalog.
  std::size_t staged_releases() const {
    const fs::path staging = roots().staging_dir() / "plugin-catalog";
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> slugs;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace vlm::adapter_packages::testing
