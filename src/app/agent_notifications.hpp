// Native desktop notifications for the agent: a finished turn, a question for the user and a tool
// call waiting for approval raise one notification each, in the application's language.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/app.hpp"

namespace vlm::agent {
struct AgentEvent;
}

namespace vlm::app {

inline constexpr std::string_view kNotificationTitle = "Velmora";

enum class AgentNotificationKind { TaskCompleted, WaitingForAnswer, WaitingForApproval };

// The notification an agent event of `kind` ("done", "approval-request", ...) with `payload` calls
// for, if any. Pure.
std::optional<AgentNotificationKind> agent_notification_kind(std::string_view kind, const nlohmann::json& payload);

// Called for every agent event before it reaches the page: when the event calls for a
// notification, shows it later on the command runtime's blocking pool; without a command runtime
// (while the state is released) nothing is shown. Returns at once; never fails; starts no thread
// of its own.
void notify_agent_event(shell::App& app, const agent::AgentEvent& event);

// The blocking job: reads the application's locale (database lock; "en" without the application
// state) and shows the notification; a failure is logged at debug level and dropped.
void show_native_notification(shell::App& app, AgentNotificationKind kind);

}  // namespace vlm::app
