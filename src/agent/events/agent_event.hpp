// Agent events: every visible step of a turn, stored in agent_events and pushed to the page as
// "agent://<kind>". Stored first, then handed to the sink outside the database lock, so a
// listener that reads the database on an event never waits on its writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "core/json/record.hpp"
#include "storage/credential_filter/credential_filter.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

struct AgentEvent {
  std::int64_t seq = 0;
  std::string turn_id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string kind;
  nlohmann::json payload;  // objects keep their keys in ascending byte order
  std::string created_at;
};

// Delivers a stored event to whoever shows it; never fails.
using EventSink = std::function<void(const AgentEvent&)>;

// What writers of events need: the database and the sink.
struct EventEmitter {
  db::ManagerDb db;
  std::shared_ptr<const EventSink> sink;
};

inline constexpr std::string_view kEventNamePrefix = "agent://";
inline constexpr std::string_view kReplayBoundsText = "事件重放参数无效";
inline constexpr std::int64_t kMaxReplayLimit = 2000;

// The guarded insert: one statement that inserts only while the conversation exists (else
// NotFound "会话"). Runs on the caller's connection, possibly inside its transaction; never emits.
Result<AgentEvent> insert_agent_event(db::Connection& conn, std::string_view turn_id, std::string_view conversation_id,
                                      const std::optional<std::string>& message_id, std::string_view kind,
                                      const nlohmann::json& payload);

// Locks the database for the insert only, then hands the stored event to the sink.
Result<AgentEvent> record_agent_event(const EventEmitter& emitter, std::string_view turn_id,
                                      std::string_view conversation_id, const std::optional<std::string>& message_id,
                                      std::string_view kind, const nlohmann::json& payload);

// Hands an event that a caller stored inside its own transaction to the sink.
void deliver_agent_event(const EventEmitter& emitter, const AgentEvent& event);

// Maps a row of (seq, turn_id, conversation_id, message_id, kind, payload_json, created_at); a
// payload that does not parse is a Db error.
Result<AgentEvent> read_agent_event_row(const db::Row& row);

// The conversation's events after `after`, ascending, at most `limit` (1 to 2000; `after` >= 0;
// else Invalid "事件重放参数无效"). Takes the database lock.
Result<std::vector<AgentEvent>> list_agent_events(const db::ManagerDb& db, std::string_view conversation_id,
                                                  std::int64_t after, std::int64_t limit);

// The compact JSON object of an event, keys in record order.
std::string agent_event_json(const AgentEvent& event);

// The largest progress object, as compact JSON, that a tool relaying an outside server's transfer
// may report.
inline constexpr std::size_t kMaxRelayedProgressBytes = 64 * 1024;

// Reports progress that carries what an outside server sent (the platform download's transfer):
// dropped without a word when its compact JSON exceeds 64 KiB or cannot be redacted; otherwise
// handed to `progress` with every credential of the connection's filter replaced.
void emit_tool_progress_event(const std::function<void(const nlohmann::json&)>& progress, const nlohmann::json& object,
                              const credential_filter::McpCredentialFilter& filter);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::AgentEvent> {
  using T = vlm::agent::AgentEvent;
  static constexpr std::string_view name = "AgentEvent";
  static constexpr auto fields = std::tuple{field("seq", &T::seq),
                                            field("turnId", &T::turn_id),
                                            field("conversationId", &T::conversation_id),
                                            field("messageId", &T::message_id),
                                            field("kind", &T::kind),
                                            field("payload", &T::payload),
                                            field("createdAt", &T::created_at)};
};
