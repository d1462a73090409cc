#include "agent/runtime/turn_loop.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/approval/approvals.hpp"
#include "agent/context/compaction.hpp"
#include "agent/context/system_prompt.hpp"
#include "agent/plugin_tools/model_context.hpp"
#include "agent/runtime/reply_storage.hpp"
#include "agent/store/messages.hpp"
#include "agent/store/reply_tool_calls.hpp"
#include "agent/tools/registry.hpp"
#include "agent/web_tools/web_download_tool.hpp"
#include "core/json/value.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "model/client/model_client.hpp"
#include "model/client/token_estimate.hpp"
#include "storage/app_locale/agent_status_texts.hpp"
#include "storage/credentials/secret_refs.hpp"

namespace vlm::agent {
namespace {

Status run_statement(const db::ManagerDb& db, std::string_view sql, const db::Params& params) {
  auto guard = db.lock();
  auto done = guard->execute(sql, params);
  if (!done) return fail(std::move(done.error()));
  return {};
}

// The arguments text stored, shown to the model and given to the tool.
std::string canonical_tool_arguments(const ToolRegistry& registry, const ReplyToolCall& call) {
  if (call.name == "download_mod") return canonical_download_mod_arguments(call.arguments);
  if (call.name == "download_web_mod") return canonicalize_web_download_args(call.arguments);
  auto tool = get_tool(registry, call.name);
  if (tool) {
    if (auto normalized = (*tool)->normalize_arguments(call.arguments)) return *normalized;
  }
  return call.arguments;
}

// Runs the tool's preview on a thread of its own and waits for it or for the turn's cancel,
// whichever comes first, so a preview that waits on outside work never holds a cancelled turn.
// The thread owns copies of everything it reads; a preview left behind ends on the same token,
// and from the moment it is left behind its progress reports go nowhere (the turn, and the
// window they would reach, may be gone by then).
Result<ToolPreview> preview_until_cancelled(const AgentRuntime& runtime, std::shared_ptr<const AgentTool> tool,
                                            ToolContext context, nlohmann::json arguments) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<Result<ToolPreview>> result;
    std::mutex reports;  // held while a progress report is delivered
    bool left_behind = false;
  };
  auto pending = std::make_shared<Pending>();
  const std::stop_token cancel = context.cancel;
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  context.progress = [pending, report = std::move(context.progress)](const nlohmann::json& progress) {
    std::lock_guard lock(pending->reports);
    if (!pending->left_behind && report) report(progress);
  };
  runtime.preview_threads->spawn(
      std::stop_source(std::nostopstate),
      [pending, tool = std::move(tool), context = std::move(context), arguments = std::move(arguments)] {
        auto result = run_guarded("tool preview", [&] { return tool->preview(context, arguments); });
        {
          std::lock_guard lock(pending->mutex);
          pending->result = std::move(result);
        }
        pending->done.notify_all();
      });
  {
    std::unique_lock lock(pending->mutex);
    if (pending->done.wait(lock, cancel, [&] { return pending->result.has_value(); })) {
      return std::move(*pending->result);
    }
  }
  // Waits for a report under way to be delivered; none starts after this.
  std::lock_guard lock(pending->reports);
  pending->left_behind = true;
  return fail(AppError::cancelled());
}

struct TurnState {
  const AgentRuntime& runtime;
  const TurnInputs& inputs;
  TurnContext& context;
  std::string message_id;  // the iteration's assistant message
};

// One tool call of a reply: its record, preview, approval, execution, tool message and events.
Status run_tool_call(TurnState& turn, const ReplyToolCall& call) {
  const auto& runtime = turn.runtime;
  const auto& inputs = turn.inputs;
  const std::string& conversation_id = inputs.request.conversation_id;
  if (util::job_stopping(inputs.cancel)) return fail(AppError::cancelled());
  auto arguments = json::read_json_value(call.arguments);
  if (!arguments) return fail(AppError::json(arguments.error().display()));
  const auto started = std::chrono::steady_clock::now();
  const std::string tool_call_id = util::new_compact_prefixed_id(kToolCallPrefix);
  if (auto ok = run_statement(
          runtime.db,
          "INSERT INTO tool_calls (id,conversation_id,message_id,name,arguments_json,status,started_at) "
          "VALUES (?1,?2,?3,?4,?5,'running',?6)",
          {tool_call_id, conversation_id, turn.message_id, call.name, call.arguments, util::now_timestamp()});
      !ok) {
    return ok;
  }
  auto started_event = record_agent_event(
      runtime.event_emitter, inputs.turn_id, conversation_id, turn.message_id, "tool-start",
      {{"toolCallId", tool_call_id}, {"providerCallId", call.id}, {"name", call.name}, {"arguments", *arguments}});
  if (!started_event) return fail(std::move(started_event.error()));

  ToolContext tool_context{.caller = ToolCaller::Agent,
                           .caller_id = conversation_id,
                           .services = runtime.tool_services,
                           .cancel = inputs.cancel,
                           .progress = [emitter = runtime.event_emitter, turn_id = inputs.turn_id,
                                        conversation_id](const nlohmann::json& progress) {
                             (void)record_agent_event(emitter, turn_id, conversation_id, std::nullopt, "tool-progress",
                                                      progress);
                           }};
  std::optional<std::string> host_kind;
  const auto outcome = [&]() -> Result<nlohmann::json> {
    auto tool = get_tool(*runtime.tool_registry, call.name);
    if (!tool) return fail(std::move(tool.error()));
    if (auto kind = (*tool)->host_tool_kind()) host_kind = std::string(*kind);
    auto preview = preview_until_cancelled(runtime, *tool, tool_context, *arguments);
    if (!preview) return fail(std::move(preview.error()));
    std::optional<ApprovalResponse> response;
    switch (needs_tool_approval(preview->effect, inputs.permission_mode)) {
      case ApprovalNeed::Refuse: return fail(AppError::denied(std::string(kForbiddenToolText)));
      case ApprovalNeed::Run: break;
      case ApprovalNeed::Ask: {
        auto answered = await_tool_approval(
            runtime.approval_waiters, runtime.event_emitter,
            ApprovalRequest{inputs.turn_id, conversation_id, turn.message_id, tool_call_id, call.name, preview->payload},
            inputs.cancel);
        if (!answered) return fail(std::move(answered.error()));
        response = std::move(*answered);
      }
    }
    // The questionnaire's result is the user's answer, whatever tool reported that class.
    if (preview->effect == kQuestionnaireEffectClass) {
      return nlohmann::json{{"answer", response ? response->answer : nlohmann::json()}};
    }
    return (*tool)->execute(tool_context, *arguments, *preview);
  }();

  const bool succeeded = outcome.has_value();
  // A call that fails once its turn is to end failed for that end (the program's end closes the
  // outside servers a call waits on), and ends as the turn's cancel ends it.
  const bool cancelled = !succeeded && (outcome.error().kind() == ErrorKind::Cancelled || util::job_stopping(inputs.cancel));
  const std::string status = succeeded ? "done" : "error";
  std::optional<std::string> error_text;
  nlohmann::json result;
  if (succeeded) {
    result = *outcome;
  } else {
    error_text = cancelled ? std::string(app_locale::agent_status_texts(inputs.locale).cancelled)
                           : outcome.error().display();
    result = {{"error", *error_text}};
  }
  const std::string result_text = json::compact_text(result);
  // The model is sent a receipt in place of a plug-in result that repeats package texts; the
  // record and the event keep the whole result.
  std::string model_text = result_text;
  if (succeeded) {
    if (auto receipt = summarize_plugin_tool_result(call.name, result)) model_text = json::compact_text(*receipt);
  }
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (auto ok = run_statement(
          runtime.db,
          "UPDATE tool_calls SET status=?1,result_json=?2,error=?3,finished_at=?4,duration_ms=?5,approval_status="
          "COALESCE((SELECT status FROM approvals WHERE tool_call_id=?6 ORDER BY rowid DESC LIMIT 1),approval_status) "
          "WHERE id=?6",
          {status, result_text, error_text, util::now_timestamp(), static_cast<std::int64_t>(duration), tool_call_id});
      !ok) {
    return ok;
  }
  auto tool_message = insert_assistant_message(runtime.db, conversation_id, "tool", model_text, std::nullopt, call.id);
  if (!tool_message) return fail(std::move(tool_message.error()));
  push_context_message(turn.context, {{"role", "tool"}, {"tool_call_id", call.id}, {"content", model_text}}, *tool_message);
  nlohmann::json payload = {{"toolCallId", tool_call_id}, {"name", call.name}, {"status", status}, {"result", result}};
  if (host_kind) payload["hostToolKind"] = *host_kind;
  auto result_event = record_agent_event(runtime.event_emitter, inputs.turn_id, conversation_id, turn.message_id,
                                         "tool-result", payload);
  if (!result_event) return fail(std::move(result_event.error()));
  if (cancelled) return fail(AppError::cancelled());
  return {};
}

// The usage the service reported: the token count of the message and a "usage" event.
Status store_usage(const TurnState& turn, const nlohmann::json& usage) {
  std::int64_t tokens = 0;
  if (auto completion = usage.find("completion_tokens"); completion != usage.end() && completion->is_number_integer()) {
    if (completion->is_number_unsigned() && completion->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      tokens = 0;
    } else {
      tokens = completion->get<std::int64_t>();
    }
  }
  if (auto ok = run_statement(turn.runtime.db, "UPDATE messages SET token_count=?1 WHERE id=?2", {tokens, turn.message_id});
      !ok) {
    return ok;
  }
  auto event = record_agent_event(turn.runtime.event_emitter, turn.inputs.turn_id, turn.inputs.request.conversation_id,
                                  turn.message_id, "usage", usage);
  if (!event) return fail(std::move(event.error()));
  return {};
}

}  // namespace

Status agent_turn_loop(const AgentRuntime& runtime, const TurnInputs& inputs, std::string& last_message_id) {
  const std::string& conversation_id = inputs.request.conversation_id;
  std::optional<std::string> api_key;
  if (runtime.credentials) {
    const credentials::SecretService secrets(runtime.db, runtime.credentials);
    auto key = secrets.get_secret(inputs.settings.api_key_ref.value_or(std::string(kDefaultApiKeyRef)));
    if (!key) return fail(std::move(key.error()));
    api_key = std::move(*key);
  }
  const auto& texts = app_locale::agent_status_texts(inputs.locale);
  auto context = build_system_prompt(runtime.db, runtime.skills, conversation_id, inputs.permission_mode, inputs.locale);
  if (!context) return fail(std::move(context.error()));
  const nlohmann::json tools = runtime.tool_registry ? list_agent_tool_schemas(*runtime.tool_registry)
                                                     : nlohmann::json::array();
  const ModelEndpoint endpoint{inputs.settings.base_url, inputs.settings.model, api_key, inputs.request.reasoning_effort};
  std::optional<std::uint64_t> window;
  if (runtime.context_window) {
    auto looked_up = runtime.context_window(endpoint.base_url, endpoint.model, endpoint.api_key, inputs.cancel);
    if (looked_up) {
      window = *looked_up;
    } else if (looked_up.error().kind() == ErrorKind::Cancelled) {
      return fail(std::move(looked_up.error()));
    }
  }
  if (util::job_stopping(inputs.cancel)) return fail(AppError::cancelled());
  const TurnModelSettings model{endpoint, window, &tools, inputs.cancel};
  const TokenFamily family = model_token_family(endpoint.model);
  std::optional<EstimateCache> usage_cache;

  for (int model_calls = 0;; ++model_calls) {
    // No model round begins once the turn is cancelled or the program ends: nothing is sent to
    // the model after the quit, whatever the last tool call brought back.
    if (util::job_stopping(inputs.cancel)) return fail(AppError::cancelled());
    if (model_calls == kMaxModelCallsPerTurn) return fail(AppError::other(std::string(kModelCallLimitText)));
    const auto cache = std::exchange(usage_cache, std::nullopt);
    compact_plugin_draft_calls(context->messages);
    if (context_pressure_reached(family, window, context_messages(*context), tools, cache)) {
      auto compacted = assemble_turn_context(runtime.db, conversation_id, model, *context, false);
      if (!compacted) return fail(std::move(compacted.error()));
    }
    auto message_id = insert_assistant_message(runtime.db, conversation_id, "assistant", "", std::nullopt, std::nullopt);
    if (!message_id) return fail(std::move(message_id.error()));
    last_message_id = *message_id;
    TurnState turn{runtime, inputs, *context, *message_id};
    StreamedReply stored(runtime, inputs.turn_id, conversation_id, *message_id);
    const ReplyHooks hooks{
        .on_delta = [&](std::string_view text, std::string_view reasoning) { return stored.add(text, reasoning); },
        .on_reset = [&] { return stored.reset(); }};
    std::optional<std::uint64_t> forced_estimate;
    Result<ModelReply> reply = fail(AppError::cancelled());
    while (true) {
      // Committed drafts are named by their receipt instead of their two texts.
      compact_plugin_draft_calls(context->messages);
      reply = request_model_reply(endpoint, context_messages(*context), tools, inputs.cancel, hooks);
      if (auto ok = stored.flush(); !ok) return ok;
      if (reply || reply.error().kind() != ErrorKind::ContextLength) break;
      // The fold asks the model too; past the turn's end it is not sent, and the reply ends as
      // a cancelled one.
      if (util::job_stopping(inputs.cancel)) {
        reply = fail(AppError::cancelled());
        break;
      }
      // Too long for the model: fold everything after the prefix and send again, for as long as
      // each fold makes the request smaller.
      auto compacted = assemble_turn_context(runtime.db, conversation_id, model, *context, true);
      if (!compacted) return fail(std::move(compacted.error()));
      if (!*compacted) return fail(std::move(reply.error()));
      const std::uint64_t estimate = estimate_tokens(family, context_messages(*context), tools);
      if (forced_estimate && estimate >= *forced_estimate) return fail(std::move(reply.error()));
      forced_estimate = estimate;
      if (auto ok = stored.reset(); !ok) return ok;
    }
    if (!reply) {
      if (reply.error().kind() == ErrorKind::Cancelled) {
        const std::string note = "\n\n[" + std::string(texts.reply_cancelled) + "]";
        if (auto ok = run_statement(runtime.db, "UPDATE messages SET content=content||?1 WHERE id=?2", {note, *message_id});
            !ok) {
          return ok;
        }
        (void)record_agent_event(runtime.event_emitter, inputs.turn_id, conversation_id, *message_id, "delta",
                                 {{"content", note}, {"reasoning", ""}});
      }
      return fail(std::move(reply.error()));
    }

    std::vector<ReplyToolCall> calls;
    for (const auto& [index, parts] : reply->tool_calls)
      calls.push_back(ReplyToolCall{parts.id, parts.name, parts.arguments});
    if (reply->usage) {
      const auto prompt_tokens = reply->usage->find("prompt_tokens");
      if (prompt_tokens != reply->usage->end() && prompt_tokens->is_number_integer() && *prompt_tokens > 0) {
        usage_cache = EstimateCache{context->messages.size(), prompt_tokens->get<std::uint64_t>()};
      }
      if (auto ok = store_usage(turn, *reply->usage); !ok) return ok;
    }
    for (auto& call : calls) {
      if (runtime.tool_registry) call.arguments = canonical_tool_arguments(*runtime.tool_registry, call);
    }
    const nlohmann::json wire = tool_calls_wire_list(calls);
    if (auto ok = run_statement(
            runtime.db, "UPDATE messages SET tool_calls_json=?1 WHERE id=?2",
            {calls.empty() ? std::optional<std::string>() : std::optional(json::compact_text(wire)), *message_id});
        !ok) {
      return ok;
    }
    nlohmann::json assistant = {{"role", "assistant"}, {"content", reply->text}};
    if (!calls.empty()) assistant["tool_calls"] = wire;
    push_context_message(*context, std::move(assistant), *message_id);
    if (calls.empty()) return {};
    for (const auto& call : calls) {
      if (auto ok = run_tool_call(turn, call); !ok) return ok;
    }
  }
}

}  // namespace vlm::agent
