#include "app/agent_notifications.hpp"

#include <nlohmann/json.hpp>

#include "agent/events/agent_event.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "core/logging/logging.hpp"
#include "shell/plugins.hpp"
#include "storage/app_locale/agent_status_texts.hpp"
#include "storage/app_locale/app_locale.hpp"

namespace vlm::app {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::notifications";

}  // namespace

std::optional<AgentNotificationKind> agent_notification_kind(std::string_view kind, const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (kind == "approval-request") {
    const auto title = payload.find("title");
    if (title == payload.end() || !title->is_string()) return std::nullopt;
    return title->get_ref<const std::string&>() == "ask_user" ? AgentNotificationKind::WaitingForAnswer
                                                              : AgentNotificationKind::WaitingForApproval;
  }
  if (kind == "done") {
    const auto status = payload.find("status");
    if (status == payload.end() || !status->is_string() || status->get_ref<const std::string&>() != "done") {
      return std::nullopt;
    }
    // Turns that came through the local MCP server are the outside host's to announce.
    const auto origin = payload.find("origin");
    if (origin != payload.end() && origin->is_string() && origin->get_ref<const std::string&>() == "mcp") {
      return std::nullopt;
    }
    return AgentNotificationKind::TaskCompleted;
  }
  return std::nullopt;
}

void notify_agent_event(shell::App& app, const agent::AgentEvent& event) {
  const auto kind = agent_notification_kind(event.kind, event.payload);
  if (!kind) return;
  // Only the command runtime's pool shows one, and its shutdown waits for the job. Without it
  // (the state is being released at the program's end, a turn that ends then reports it) nothing
  // is shown: a thread of its own would hold the application past its end.
  const auto* commands = app.try_state<CommandRuntime>();
  if (commands == nullptr || !commands->runtime) return;
  commands->runtime->spawn_blocking([&app, kind = *kind] { show_native_notification(app, kind); });
}

void show_native_notification(shell::App& app, AgentNotificationKind kind) {
  std::string locale = "en";
  if (const auto* state = app.try_state<AppState>()) locale = app_locale::read_app_locale_locked(state->db);
  const auto& texts = app_locale::agent_status_texts(locale);
  std::string_view body;
  switch (kind) {
    case AgentNotificationKind::TaskCompleted: body = texts.task_completed; break;
    case AgentNotificationKind::WaitingForAnswer: body = texts.awaiting_answer; break;
    case AgentNotificationKind::WaitingForApproval: body = texts.awaiting_approval; break;
  }
  if (auto shown = shell::show_notification(std::string(kNotificationTitle), std::string(kNotificationTitle),
                                            std::string(body));
      !shown) {
    logging::log(logging::Level::Debug, kLogTarget, "native Agent notification unavailable",
                 {{"error", shown.error().display()}});
  }
}

}  // namespace vlm::app
