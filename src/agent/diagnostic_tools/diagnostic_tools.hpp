// The agent's diagnostic tools: "read_logs" returns the declared log and load-order files' text
// with real line numbers, "diagnose_game" the diagnosis report. Both are effect class 0 (they
// only read) and page through the diagnosis engine by cursor under the caller's owner label.
// The calls block the calling (turn) thread while a page is read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/agent_tool.hpp"
#include "agent/tools/registry.hpp"
#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kMissingGameIdText = "缺少 game_id";

class DiagnosticTool : public AgentTool {
 public:
  DiagnosticTool(std::string name, db::ManagerDb db) : name_(std::move(name)), db_(std::move(db)) {}
  ToolDefinition definition() const override;
  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview& preview) const override;

 private:
  std::string name_;
  db::ManagerDb db_;
};

// "read_logs" then "diagnose_game".
std::vector<std::shared_ptr<const AgentTool>> make_diagnostic_tools(db::ManagerDb db);

}  // namespace vlm::agent
