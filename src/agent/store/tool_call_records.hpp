// Tool calls as the chat wire carries them (in an assistant message's tool_calls_json) and as
// the tool_calls table records what became of each one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "core/json/record.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

struct FunctionCall {
  std::string name;
  std::string arguments;  // the JSON text exactly as the model produced it
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
};

struct ToolCallRecord {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string name;
  nlohmann::json arguments;
  std::optional<nlohmann::json> result;
  std::string status;
  std::string approval_status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error;
};

struct ToolCallUpdate {
  std::string status;
  std::string approval_status;
  std::optional<std::string> error;
  std::optional<nlohmann::json> result;
};

inline constexpr std::string_view kInterruptedToolCallText = "process restarted; inspect transaction state before retry";

bool is_finished_tool_status(std::string_view status);

// The validated upsert through which another session writes its calls into a conversation.
// Takes the lock; one transaction.
Result<ToolCallRecord> import_tool_call(const db::ManagerDb& db, std::string_view conversation_id,
                                        const std::optional<std::string>& message_id, const ToolCall& call,
                                        const ToolCallUpdate& update);

// On the caller's connection.
Result<std::optional<ToolCallRecord>> find_tool_call(db::Connection& conn, std::string_view call_id);

// Whole milliseconds between two stored timestamps, never negative; none when one does not read.
std::optional<std::int64_t> duration_between(std::string_view started_at, std::string_view finished_at);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::FunctionCall> {
  using T = vlm::agent::FunctionCall;
  static constexpr std::string_view name = "FunctionCall";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("arguments", &T::arguments)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::agent::ToolCall> {
  using T = vlm::agent::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("type", &T::type), field("function", &T::function)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
