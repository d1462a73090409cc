// The catalog into which one listing puts the tools of an outside MCP server, the agent tool name
// each of them gets, and what the agent sees of a bridged tool. A catalog charges the process-wide
// MCP memory counter for what it keeps and gives exactly that back when it ends. Pure apart from
// that counter; one owner thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.hpp"
#include "core/error/app_error.hpp"
#include "mcp/budget/frame_guard.hpp"

namespace vlm::mcp {

inline constexpr std::size_t kMaxCursorBytes = 4096;
inline constexpr std::string_view kMcpCursorRefusedText = "MCP 分页游标无效或循环";
inline constexpr std::string_view kCatalogBudgetText = "MCP 工具目录超过当前内存预算。";
inline constexpr std::string_view kToolDefinitionLabel = "工具定义";
// Bridged tools may change things outside the program.
inline constexpr std::uint8_t kBridgedToolEffect = agent::kOutsideReachEffect;

// "mcp__" + the first 10 bytes of the server id and of the remote name (every byte that is not an
// ASCII letter or digit as "_") + "_" + 32 hex digits of SHA-256(server id, NUL, remote name).
std::string bridged_mcp_tool_name(std::string_view server_id, std::string_view remote_name);

struct BridgedToolEntry {
  std::string name;         // the bridged agent tool name
  std::string remote_name;  // the tool's own name on the server
  std::string description;  // after the credential filter; empty when the server gave none
  nlohmann::json input_schema;

  bool operator==(const BridgedToolEntry&) const = default;
};

// The entry's compact JSON ("name", "remote_name", "description", "input_schema" in this order).
nlohmann::ordered_json bridged_entry_json(const BridgedToolEntry& entry);

class ToolCatalog {
 public:
  ToolCatalog();
  ToolCatalog(ToolCatalog&& other) noexcept;
  ToolCatalog& operator=(ToolCatalog&&) = delete;
  ToolCatalog(const ToolCatalog&) = delete;
  ToolCatalog& operator=(const ToolCatalog&) = delete;
  // Gives back everything the catalog charged.
  ~ToolCatalog();

  const std::vector<BridgedToolEntry>& entries() const { return entries_; }
  std::vector<BridgedToolEntry> take_entries() { return std::move(entries_); }
  bool has_remote_name(std::string_view name) const { return remote_names_.contains(std::string(name)); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t charged() const { return charged_; }

 private:
  friend void refresh_catalog_limit(ToolCatalog&);
  friend Status charge_catalog_budget(ToolCatalog&, std::uint64_t);
  friend Status add_catalog_entry(ToolCatalog&, BridgedToolEntry);
  friend Status accept_catalog_cursor(ToolCatalog&, std::string_view);

  std::vector<BridgedToolEntry> entries_;
  std::set<std::string> remote_names_;
  std::set<std::string> cursors_;
  std::uint64_t limit_ = 0;
  std::uint64_t charged_ = 0;
};

ToolCatalog new_tool_catalog();
// The limit becomes the current MCP memory limit.
void refresh_catalog_limit(ToolCatalog& catalog);
// Adds `bytes` to the counter unless that passes the catalog's limit; Invalid
// "MCP 工具目录超过当前内存预算。" + the memory budget text otherwise, and nothing changes.
Status charge_catalog_budget(ToolCatalog& catalog, std::uint64_t bytes);
// Charges the entry (its texts' capacities, the kept copy of its remote name, the schema's
// estimate and 304 bytes) and appends it.
Status add_catalog_entry(ToolCatalog& catalog, BridgedToolEntry entry);
// A next-page cursor: 1 to 4096 bytes and new to this listing (Invalid "MCP 分页游标无效或循环"),
// charged at its length plus 96 bytes.
Status accept_catalog_cursor(ToolCatalog& catalog, std::string_view cursor);
// The entry's compact JSON length, or the frame budget error with the label "工具定义".
Result<std::uint64_t> check_catalog_entry_frame_budget(const FrameBudgetGuard& guard, const BridgedToolEntry& entry);

// What the agent sees: the bridged name, "[External untrusted MCP: {server}] {remote} — {description}",
// the schema as parameters, effect class 3.
agent::ToolDefinition bridge_tool_definition(std::string_view server_id, const BridgedToolEntry& entry);

}  // namespace vlm::mcp
