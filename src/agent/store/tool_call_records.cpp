#include "agent/store/tool_call_records.hpp"

#include <array>
#include <chrono>

#include "agent/store/conversations.hpp"
#include "agent/store/messages.hpp"
#include "core/json/value.hpp"
#include "core/util/time.hpp"

namespace vlm::agent {
namespace {

constexpr std::array kFinished = {std::string_view("done"),     std::string_view("error"),     std::string_view("failed"),
                                  std::string_view("denied"),   std::string_view("completed"), std::string_view("succeeded"),
                                  std::string_view("cancelled")};

Result<ToolCallRecord> read_record_row(const db::Row& row) {
  ToolCallRecord r;
  auto id = row.get<std::string>(0);
  auto conversation = row.get<std::string>(1);
  auto message = row.get<std::optional<std::string>>(2);
  auto name = row.get<std::string>(3);
  auto arguments = row.get<std::optional<std::string>>(4);
  auto result = row.get<std::optional<std::string>>(5);
  auto status = row.get<std::string>(6);
  auto approval = row.get<std::string>(7);
  auto started = row.get<std::string>(8);
  auto finished = row.get<std::optional<std::string>>(9);
  auto duration = row.get<std::optional<std::int64_t>>(10);
  auto error = row.get<std::optional<std::string>>(11);
  if (!id || !conversation || !message || !name || !arguments || !result || !status || !approval || !started || !finished ||
      !duration || !error) {
    for (const AppError* e :
         {id ? nullptr : &id.error(), conversation ? nullptr : &conversation.error(), message ? nullptr : &message.error(),
          name ? nullptr : &name.error(), arguments ? nullptr : &arguments.error(), result ? nullptr : &result.error(),
          status ? nullptr : &status.error(), approval ? nullptr : &approval.error(), started ? nullptr : &started.error(),
          finished ? nullptr : &finished.error(), duration ? nullptr : &duration.error(),
          error ? nullptr : &error.error()}) {
      if (e) return fail(*e);
    }
  }
  if (*arguments) {
    auto value = json::read_json_value(**arguments);
    if (!value) return fail(AppError::db("arguments_json: " + value.error().display()));
    r.arguments = std::move(*value);
  }
  if (*result) {
    auto value = json::read_json_value(**result);
    if (!value) return fail(AppError::db("result_json: " + value.error().display()));
    r.result = std::move(*value);
  }
  r.id = std::move(*id);
  r.conversation_id = std::move(*conversation);
  r.message_id = std::move(*message);
  r.name = std::move(*name);
  r.status = std::move(*status);
  r.approval_status = std::move(*approval);
  r.started_at = std::move(*started);
  r.finished_at = std::move(*finished);
  r.duration_ms = *duration;
  r.error = std::move(*error);
  return r;
}

}  // namespace

bool is_finished_tool_status(std::string_view status) { return std::ranges::find(kFinished, status) != kFinished.end(); }

std::optional<std::int64_t> duration_between(std::string_view started_at, std::string_view finished_at) {
  const auto start = util::parse_timestamp(started_at);
  const auto end = util::parse_timestamp(finished_at);
  if (!start || !end) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
  return std::max<std::int64_t>(ms, 0);
}

Result<std::optional<ToolCallRecord>> find_tool_call(db::Connection& conn, std::string_view call_id) {
  return conn.query_optional(
      "SELECT id,conversation_id,message_id,name,arguments_json,result_json,status,approval_status,started_at,"
      "finished_at,duration_ms,error FROM tool_calls WHERE id=?1",
      {std::string(call_id)}, read_record_row);
}

Result<ToolCallRecord> import_tool_call(const db::ManagerDb& db, std::string_view conversation_id,
                                        const std::optional<std::string>& message_id, const ToolCall& call,
                                        const ToolCallUpdate& update) {
  if (call.id.empty() || call.function.name.empty() || call.type != "function") {
    return fail(AppError::invalid(std::string(kInvalidFunctionCallText)));
  }
  const bool finished = is_finished_tool_status(update.status);
  if (!finished && update.status != "pending" && update.status != "running" && update.status != "awaiting_approval") {
    return fail(AppError::invalid("无效的工具调用状态"));
  }
  const auto& a = update.approval_status;
  if (a != "none" && a != "denied" && a != "pending" && a != "approved") {
    return fail(AppError::invalid("无效的工具审批状态"));
  }
  const std::string now = util::now_timestamp();
  auto parsed = json::read_json_value(call.function.arguments);
  const nlohmann::json arguments = parsed ? std::move(*parsed) : nlohmann::json(call.function.arguments);

  return db.transaction([&](db::Connection& conn) -> Result<ToolCallRecord> {
    const std::string cid(conversation_id);
    if (auto ok = ensure_conversation_exists(conn, conversation_id); !ok) return fail(std::move(ok.error()));
    if (message_id) {
      auto owner = message_owner_and_role(conn, *message_id);
      if (!owner) return fail(std::move(owner.error()));
      if (!*owner) return fail(AppError::not_found("工具调用消息"));
      if ((*owner)->first != cid || (*owner)->second != "assistant") {
        return fail(AppError::invalid("工具调用必须关联本会话的 assistant 消息"));
      }
    }
    auto existing = find_tool_call(conn, call.id);
    if (!existing) return fail(std::move(existing.error()));
    std::string started_at = now;
    std::optional<std::string> finished_at;
    if (*existing) {
      const auto& e = **existing;
      if (e.conversation_id != cid || e.name != call.function.name ||
          (e.message_id && message_id && *e.message_id != *message_id)) {
        return fail(AppError::conflict("工具调用 ID 已被使用"));
      }
      if (e.finished_at && !finished) return fail(AppError::conflict("已结束的工具调用不能重新运行"));
      started_at = e.started_at;
      finished_at = e.finished_at;
    }
    std::optional<std::int64_t> duration;
    if (finished) {
      if (!finished_at) finished_at = now;
      duration = duration_between(started_at, *finished_at);
    } else {
      finished_at.reset();
    }
    std::optional<std::string> result_text;
    if (update.result) result_text = json::compact_text(*update.result);
    auto written = conn.execute(
        "INSERT INTO tool_calls (id,conversation_id,message_id,name,arguments_json,result_json,status,approval_status,"
        "started_at,finished_at,duration_ms,error) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
        "ON CONFLICT(id) DO UPDATE SET message_id=COALESCE(excluded.message_id,tool_calls.message_id),"
        "arguments_json=excluded.arguments_json,result_json=excluded.result_json,status=excluded.status,"
        "approval_status=excluded.approval_status,finished_at=excluded.finished_at,duration_ms=excluded.duration_ms,"
        "error=excluded.error",
        {call.id, cid, message_id, call.function.name, json::compact_text(arguments), result_text, update.status,
         update.approval_status, started_at, finished_at, duration, update.error});
    if (!written) return fail(std::move(written.error()));
    if (auto touched = conn.execute("UPDATE conversations SET updated_at=?2 WHERE id=?1", {cid, now}); !touched) {
      return fail(std::move(touched.error()));
    }
    auto stored = find_tool_call(conn, call.id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return fail(AppError::db(std::string(db::kNoRowsText)));
    return std::move(**stored);
  });
}

}  // namespace vlm::agent
