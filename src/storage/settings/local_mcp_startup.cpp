#include "storage/settings/local_mcp_startup.hpp"

#include "storage/settings/settings_keys.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::settings {

namespace {
constexpr std::string_view kTrueText = "true";
}

Result<std::optional<std::string>> read_local_mcp_startup_preference(const db::ManagerDb& db) {
  auto guard = db.lock();
  return read_setting_value(guard.conn(), kLocalMcpStartupRequestedKey);
}

Status set_local_mcp_startup_preference(const db::ManagerDb& db) {
  auto guard = db.lock();
  return upsert_setting_value(guard.conn(), kLocalMcpStartupRequestedKey, kTrueText);
}

Status clear_local_mcp_startup_preference(const db::ManagerDb& db) {
  auto guard = db.lock();
  return delete_setting_value(guard.conn(), kLocalMcpStartupRequestedKey);
}

}  // namespace vlm::settings
