// Exported tool calls over the real endpoint: one-call turns in the session's conversation, the
// desktop's approvals, the time limit, cancellation, and the records they leave in manager.db.
#include <chrono>
#include <future>
#include <thread>

#include "agent/approval/approvals.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/turn_start.hpp"
#include "agent/store/conversations.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "local_server_fixture.hpp"
#include "mcp/local_server/execution.hpp"
#include "mcp/local_server/sessions.hpp"
#include "storage/settings/app_settings.hpp"

namespace vlm::local_mcp {
namespace {

using namespace vlm::local_mcp::testing;

// A gate a test opens once; waiters wake on the event, or when their cancellation fires.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // True when opened, false when cancelled first.
  bool wait(std::stop_token cancel) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, cancel, [&] { return open_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = false;
};

// A tool under an exported name whose effect class, preview and execution the test chooses.
class ScriptedTool : public agent::AgentTool {
 public:
  using Execute = std::function<Result<json>(const agent::ToolContext&, const json&)>;
  using Preview = std::function<void()>;
  ScriptedTool(std::string name, std::uint8_t effect, Execute execute, Preview before_preview = {})
      : name_(std::move(name)), effect_(effect), execute_(std::move(execute)), before_preview_(std::move(before_preview)) {}
  agent::ToolDefinition definition() const override {
    return {name_, "scripted " + name_, json{{"type", "object"}}, effect_};
  }
  Result<agent::ToolPreview> preview(const agent::ToolContext&, const json& arguments) const override {
    if (before_preview_) before_preview_();
    json payload{{"would", name_}, {"with", arguments}};
    if (!note.empty()) payload["note"] = note;
    return agent::ToolPreview{std::move(payload), effect_};
  }
  // Shown in the preview when set.
  std::string note;
  Result<json> execute(const agent::ToolContext& context, const json& arguments, const agent::ToolPreview&) const override {
    executed_.fetch_add(1);
    return execute_(context, arguments);
  }
  int executed() const { return executed_.load(); }

 private:
  std::string name_;
  std::uint8_t effect_;
  Execute execute_;
  Preview before_preview_;
  mutable std::atomic<int> executed_{0};
};

class ToolExecution : public LocalServerTest {
 protected:
  std::shared_ptr<ScriptedTool> add_tool(std::string name, std::uint8_t effect, ScriptedTool::Execute execute,
                                         ScriptedTool::Preview before_preview = {}) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), effect, std::move(execute), std::move(before_preview));
    EXPECT_TRUE(agent::register_agent_tools(*registry_, {tool}));
    return tool;
  }

  void set_mode(std::string_view mode) {
    auto settings = settings::load_app_settings(*db_);
    ASSERT_TRUE(settings) << settings.error().display();
    settings->permission_mode = std::string(mode);
    ASSERT_TRUE(settings::update_app_settings(*db_, *settings));
  }

  std::string scalar(const std::string& sql, const std::string& key) {
    auto guard = db_->lock();
    auto value = guard.conn().query_optional(sql, {key}, [](const db::Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(value) << sql;
    return value && *value ? **value : std::string("<none>");
  }

  std::int64_t count(const std::string& sql, const std::string& key) {
    auto guard = db_->lock();
    return guard.conn().query_scalar<std::int64_t>(sql, {key}).value();
  }

  // "list_installs" as a tool that opens `started`, waits for its call's cancel and then fails
  // with `error`.
  void add_tool_waiting_for_its_cancel(Gate& started, AppError error = AppError::cancelled()) {
    add_tool("list_installs", 0, [&started, error](const agent::ToolContext& context, const json&) -> Result<json> {
      started.open();
      Gate never;
      never.wait(context.cancel);
      return fail(error);
    });
  }

  // "list_installs" as a tool that opens `started` and then ignores its call's cancel until the
  // test opens `release` (or 30 s have passed, whatever happened).
  void add_tool_ignoring_its_stop(Gate& started, Gate& release) {
    add_tool("list_installs", 0, [&started, &release](const agent::ToolContext&, const json&) -> Result<json> {
      started.open();
      std::stop_source deaf;
      std::jthread bound([&](std::stop_token ended) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        if (!woken.wait_for(lock, ended, std::chrono::seconds(30), [] { return false; })) deaf.request_stop();
      });
      release.wait(deaf.get_token());
      return json{{"late", true}};
    });
  }

  // Starts the server and a call of that tool; returns once the tool runs, with the host's
  // pending answer.
  std::future<json> call_ignoring_its_stop(Gate& started, Gate& release) {
    add_tool_ignoring_its_stop(started, release);
    start();
    auto pending = call_async(open_session(), "list_installs", json::object());
    started.wait();
    return pending;
  }

  // The host's answer to a call that did not end within the grace: cancelled.
  static void expect_answered_cancelled(const json& answer) {
    EXPECT_EQ(answer["isError"], true) << answer.dump();
    EXPECT_EQ(answer["structuredContent"]["error"], AppError::cancelled().display()) << answer.dump();
  }

  // Once the tool of a call that ignored its stop has returned: the call finished on its own and
  // left its records complete.
  void expect_late_call_finished(LocalServerContext& context) {
    context.tracker.wait_closed_and_empty();
    EXPECT_EQ(count("SELECT count(*) FROM tool_calls WHERE name=?1 AND finished_at IS NOT NULL", "list_installs"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM agent_turns WHERE finished_at IS NULL OR status=?1", "running"), 0);
  }

  // The answer of a call that was told to stop: marked so, and its turn ended as cancelled, nothing
  // left running.
  void expect_stopped_call(const json& answer) {
    EXPECT_EQ(answer["structuredContent"]["cancellationRequested"], true) << answer.dump();
    const std::string turn = answer["structuredContent"].value("turnId", "");
    ASSERT_FALSE(turn.empty()) << answer.dump();
    EXPECT_EQ(scalar("SELECT status FROM agent_turns WHERE id=?1", turn), "cancelled");
  }

  // A call on its own thread, for calls that wait for the desktop.
  std::future<json> call_async(const std::string& session, std::string name, json arguments, int id = 7) {
    return std::async(std::launch::async, [this, session, name = std::move(name), arguments = std::move(arguments), id] {
      return rpc(session, "tools/call", json{{"name", name}, {"arguments", arguments}}, id)["result"];
    });
  }

  // The server counts a call until its answer has been handed to the connection, which can be a
  // moment after the client has read it: the count is read once it has come down to `expected`
  // (or after a bound, for the assertion to show what it was).
  std::size_t active_calls_once_settled(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = server_->status().active_calls;
    while (now > expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      now = server_->status().active_calls;
    }
    return now;
  }
};

TEST_F(ToolExecution, AClassZeroCallIsAOneCallTurnWithItsRecords) {
  add_tool("preview_fomod", 0, [](const agent::ToolContext& context, const json& arguments) -> Result<json> {
    EXPECT_EQ(context.caller, agent::ToolCaller::Mcp);
    return json{{"read", arguments["path"]}};
  });
  start();
  const std::string session = open_session();
  const json answer = call(session, "preview_fomod", json{{"path", "a.txt"}});
  ASSERT_EQ(answer["isError"], false) << answer.dump();
  const json& run = answer["structuredContent"];
  EXPECT_EQ(run["result"], (json{{"read", "a.txt"}}));
  EXPECT_EQ(run["cancellationRequested"], false);
  EXPECT_EQ(answer["content"][0]["text"], run.dump());
  const std::string turn = run["turnId"];
  const std::string call_id = run["toolCallId"];
  EXPECT_TRUE(turn.starts_with("mcp_turn_")) << turn;
  EXPECT_TRUE(call_id.starts_with("mcp_call_")) << call_id;
  // The conversation is the session's own.
  EXPECT_EQ(this->call(session, "vlm_session", json::object())["structuredContent"]["conversationId"],
            run["conversationId"]);

  EXPECT_EQ(scalar("SELECT status FROM agent_turns WHERE id=?1", turn), "done");
  EXPECT_EQ(scalar("SELECT status||'/'||approval_status FROM tool_calls WHERE id=?1", call_id), "done/none");
  EXPECT_EQ(scalar("SELECT result_json FROM tool_calls WHERE id=?1", call_id), R"({"read":"a.txt"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls WHERE id=?1 AND duration_ms IS NOT NULL", call_id), 1);
  EXPECT_EQ(scalar("SELECT content FROM messages WHERE tool_call_id=?1 AND role='tool'", call_id), R"({"read":"a.txt"})");
  const json announced = json::parse(
      scalar("SELECT tool_calls_json FROM messages WHERE role='assistant' AND conversation_id=?1",
             run["conversationId"].get<std::string>()));
  EXPECT_EQ(announced[0]["id"], call_id);
  EXPECT_EQ(announced[0]["function"]["name"], "preview_fomod");
  EXPECT_EQ(announced[0]["function"]["arguments"], R"({"path":"a.txt"})");

  EXPECT_EQ(events_->kinds(turn), (std::vector<std::string>{"turn-start", "tool-start", "tool-result", "done"}));
  const auto opened = events_->wait_for("turn-start");
  EXPECT_EQ(opened.payload, (json{{"origin", "mcp"}, {"permissionMode", "request_approval"}}));
  EXPECT_EQ(events_->wait_for("done").payload, (json{{"origin", "mcp"}, {"status", "done"}}));
  EXPECT_EQ(active_calls_once_settled(0), 0u);
}

TEST_F(ToolExecution, ACallRejectedInTheDesktopFailsWithTheUsersAnswer) {
  auto tool = add_tool("register_game", 2, [](const agent::ToolContext&, const json&) -> Result<json> {
    return json{{"registered", true}};
  });
  start();
  const std::string session = open_session();
  auto pending = call_async(session, "register_game", json{{"path", "/games/x"}});
  const auto request = events_->wait_for("approval-request");
  const std::string approval = request.payload["approvalId"];

  // The client can watch the request but has no way to answer it.
  const json watched = call(session, "vlm_events", json::object());
  bool seen = false;
  for (const auto& event : watched["structuredContent"]["events"]) seen = seen || event["kind"] == "approval-request";
  EXPECT_TRUE(seen) << watched.dump();
  EXPECT_EQ(request.payload["title"], "register_game");
  EXPECT_EQ(request.payload["preview"], (json{{"would", "register_game"}, {"with", {{"path", "/games/x"}}}}));
  EXPECT_EQ(scalar("SELECT status FROM approvals WHERE id=?1", approval), "pending");

  ASSERT_TRUE(agent::resolve_pending_approval(agent_->approvals, request.conversation_id, approval,
                                              agent::ApprovalResponse{.approved = false, .answer = nullptr}));
  const json answer = pending.get();
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["structuredContent"]["result"], (json{{"error", "权限被拒绝: 用户拒绝了此操作"}}));
  const std::string call_id = answer["structuredContent"]["toolCallId"];
  EXPECT_TRUE(answer["structuredContent"]["turnId"].get<std::string>().starts_with("mcp_turn_"));
  EXPECT_EQ(tool->executed(), 0);
  EXPECT_EQ(scalar("SELECT status FROM approvals WHERE id=?1", approval), "rejected");
  EXPECT_EQ(scalar("SELECT status||'/'||approval_status FROM tool_calls WHERE id=?1", call_id), "error/denied");
  EXPECT_EQ(scalar("SELECT status FROM agent_turns WHERE id=?1", answer["structuredContent"]["turnId"].get<std::string>()),
            "error");
}

TEST_F(ToolExecution, TheApprovalShowsThePreviewWithoutTheToken) {
  auto tool = add_tool("update_game", 2, [](const agent::ToolContext&, const json&) -> Result<json> { return json{}; });
  start();
  tool->note = "header Bearer " + token();
  auto pending = call_async(open_session(), "update_game", json::object());
  const auto request = events_->wait_for("approval-request");
  EXPECT_EQ(request.payload["preview"]["note"], "header Bearer [REDACTED]");
  const std::string approval = request.payload["approvalId"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM approvals WHERE id=?1 AND instr(payload_json,'[REDACTED]')>0", approval), 1);
  ASSERT_TRUE(agent::resolve_pending_approval(agent_->approvals, request.conversation_id, approval,
                                              agent::ApprovalResponse{.approved = false, .answer = nullptr}));
  EXPECT_EQ(pending.get()["isError"], true);
}

TEST_F(ToolExecution, AnApprovedCallRunsTheTool) {
  auto tool = add_tool("snapshot_create", 3, [](const agent::ToolContext&, const json&) -> Result<json> {
    return json{{"snapshot", "s1"}};
  });
  start();
  const std::string session = open_session();
  auto pending = call_async(session, "snapshot_create", json{{"label", "before"}});
  const auto request = events_->wait_for("approval-request");
  ASSERT_TRUE(agent::resolve_pending_approval(agent_->approvals, request.conversation_id,
                                              request.payload["approvalId"].get<std::string>(),
                                              agent::ApprovalResponse{.approved = true, .answer = nullptr}));
  const json answer = pending.get();
  ASSERT_EQ(answer["isError"], false) << answer.dump();
  EXPECT_EQ(answer["structuredContent"]["result"], (json{{"snapshot", "s1"}}));
  EXPECT_EQ(tool->executed(), 1);
  EXPECT_EQ(scalar("SELECT status||'/'||approval_status FROM tool_calls WHERE id=?1",
                   answer["structuredContent"]["toolCallId"].get<std::string>()),
            "done/approved");
}

// Which effect classes wait for the desktop under which global mode.
struct ModeCase {
  std::string name;
  std::string mode;
  std::uint8_t effect;
  std::string expect;  // "runs", "asks" or the refusal's display text
};

class ToolExecutionModes : public ToolExecution, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ToolExecutionModes, FollowTheGlobalMode) {
  auto tool = add_tool("trash_paths", GetParam().effect, [](const agent::ToolContext&, const json&) -> Result<json> {
    return json{{"ran", true}};
  });
  set_mode(GetParam().mode);
  start();
  const std::string session = open_session();
  auto pending = call_async(session, "trash_paths", json::object());
  if (GetParam().expect == "asks") {
    const auto request = events_->wait_for("approval-request");
    ASSERT_TRUE(agent::resolve_pending_approval(agent_->approvals, request.conversation_id,
                                                request.payload["approvalId"].get<std::string>(),
                                                agent::ApprovalResponse{.approved = true, .answer = "ok"}));
  }
  const json answer = pending.get();
  const json& run = answer["structuredContent"];
  if (GetParam().expect == "runs" || GetParam().expect == "asks") {
    ASSERT_EQ(answer["isError"], false) << answer.dump();
    // Class 7 answers with the user's answer and never executes.
    if (GetParam().effect == 7) {
      EXPECT_EQ(run["result"], (json{{"answer", "ok"}}));
      EXPECT_EQ(tool->executed(), 0);
    } else {
      EXPECT_EQ(run["result"], (json{{"ran", true}}));
    }
    EXPECT_EQ(scalar("SELECT approval_status FROM tool_calls WHERE id=?1", run["toolCallId"].get<std::string>()),
              GetParam().expect == "asks" ? "approved" : "none");
  } else {
    EXPECT_EQ(answer["isError"], true);
    EXPECT_EQ(run["result"], (json{{"error", GetParam().expect}}));
    EXPECT_EQ(tool->executed(), 0);
    EXPECT_EQ(scalar("SELECT status FROM agent_turns WHERE id=?1", run["turnId"].get<std::string>()), "error");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolExecutionModes,
    ::testing::Values(ModeCase{"ask_mode_class_0_runs", "request_approval", 0, "runs"},
                      ModeCase{"ask_mode_class_1_asks", "request_approval", 1, "asks"},
                      ModeCase{"auto_class_1_runs", "auto_approve", 1, "runs"},
                      ModeCase{"auto_class_2_asks", "auto_approve", 2, "asks"},
                      ModeCase{"trust_class_6_runs", "full_trust", 6, "runs"},
                      ModeCase{"trust_class_7_asks", "full_trust", 7, "asks"},
                      ModeCase{"class_8_refused", "full_trust", 8, "权限被拒绝: Forbidden tools cannot run"},
                      ModeCase{"class_9_refused", "request_approval", 9, "权限被拒绝: Forbidden tools cannot run"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ToolExecution, AModeTightenedDuringTheCallRefusesRatherThanAsks) {
  add_tool(
      "restore_trash", 2, [](const agent::ToolContext&, const json&) -> Result<json> { return json::object(); },
      [this] { set_mode("request_approval"); });
  set_mode("full_trust");
  start();
  const json answer = call(open_session(), "restore_trash", json::object());
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["structuredContent"]["result"],
            (json{{"error", "权限被拒绝: 全局权限已收紧，请按新设置重试工具以请求审批"}}));
}

TEST_F(ToolExecution, OneSessionRunsOneExportedCallAtATime) {
  Gate release;
  Gate started;
  add_tool("read_dir", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    started.open();
    release.wait();
    return json{{"listed", true}};
  });
  start();
  const std::string session = open_session();
  auto first = call_async(session, "read_dir", json::object());
  started.wait();
  const json second = call(session, "read_dir", json::object());
  EXPECT_EQ(second["isError"], true);
  EXPECT_EQ(second["structuredContent"], (json{{"error", "冲突: This MCP session already has a running tool"}}));
  // The connection tools need no slot.
  EXPECT_EQ(call(session, "vlm_events", json::object())["isError"], false);
  EXPECT_EQ(server_->status().active_calls, 1u);
  release.open();
  EXPECT_EQ(first.get()["isError"], false);
  // Once the first has answered the session may call again.
  EXPECT_EQ(call(session, "read_dir", json::object())["isError"], false);
}

TEST_F(ToolExecution, TheTokenNeverLeavesInAResultOrAnError) {
  std::string token_text;
  add_tool("read_logs", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    return json{{"line", "auth " + token_text}};
  });
  add_tool("diagnose_game", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    return fail(AppError::other("failed with " + token_text));
  });
  start();
  token_text = token();
  const std::string session = open_session();
  const json logs = call(session, "read_logs", json::object());
  EXPECT_EQ(logs["structuredContent"]["result"], (json{{"line", "auth [REDACTED]"}}));
  EXPECT_EQ(logs["content"][0]["text"].get<std::string>().find(token_text), std::string::npos);
  const json failed = call(session, "diagnose_game", json::object());
  EXPECT_EQ(failed["structuredContent"]["result"], (json{{"error", "failed with [REDACTED]"}}));
  auto guard = db_->lock();
  EXPECT_EQ(
      guard.conn()
          .query_scalar<std::int64_t>(
              "SELECT COUNT(*) FROM tool_calls WHERE instr(result_json,?1)>0 OR instr(IFNULL(error,''),?1)>0", {token_text})
          .value(),
      0);
}

struct ErrorLengthCase {
  std::string name;
  std::size_t bytes;
  bool kept;
};

class ToolExecutionErrorLength : public ToolExecution, public ::testing::WithParamInterface<ErrorLengthCase> {};

TEST_P(ToolExecutionErrorLength, LongErrorTextsAreReplaced) {
  add_tool("search_mods", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    return fail(AppError::other(std::string(GetParam().bytes, 'e')));
  });
  start();
  const json answer = call(open_session(), "search_mods", json::object());
  EXPECT_EQ(answer["structuredContent"]["result"]["error"],
            GetParam().kept ? std::string(GetParam().bytes, 'e') : "Desktop tool failed; details exceeded limit");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolExecutionErrorLength,
                         ::testing::Values(ErrorLengthCase{"at_limit", 16'384, true},
                                           ErrorLengthCase{"one_over", 16'385, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ToolExecution, AResultOverOneMebibyteEndsAsAnErrorAndIsNotSent) {
  add_tool("extract_preview", 0, [](const agent::ToolContext&, const json&) -> Result<json> {
    return json{{"x", std::string(1'100'000, 'z')}};
  });
  start();
  const json answer = call(open_session(), "extract_preview", json::object());
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["structuredContent"]["result"],
            (json{{"error", "无效输入: MCP result exceeds 1 MiB; inspect state before retry"}}));
}

// An execution whose thread ends abnormally answers its call with the task's failure instead of
// ending the process; the session takes its next call.
TEST_F(ToolExecution, AnExecutionThatEndsAbnormallyAnswersItsCallAndTheSessionGoesOn) {
  add_tool("preview_fomod", 0, [](const agent::ToolContext&, const json&) -> Result<json> { return json{{"ok", true}}; });
  start();
  const std::string session = open_session();
  const std::size_t before = threads::abnormal_end_count();
  threads::inject_fault_for_tests("mcp execution");
  const json failed = rpc(session, "tools/call", json{{"name", "preview_fomod"}, {"arguments", json::object()}});
  EXPECT_NE(failed.dump().find("Desktop MCP execution task failed"), std::string::npos) << failed.dump();
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);

  threads::inject_fault_for_tests("mcp tool call");
  const json timed = rpc(session, "tools/call", json{{"name", "preview_fomod"}, {"arguments", json::object()}});
  EXPECT_NE(timed.dump().find("Desktop MCP execution task failed"), std::string::npos) << timed.dump();
  EXPECT_EQ(threads::abnormal_end_count(), before + 2);

  const json answer = call(session, "preview_fomod", json::object());
  ASSERT_EQ(answer["isError"], false) << answer.dump();
  EXPECT_EQ(answer["structuredContent"]["result"], (json{{"ok", true}}));
  EXPECT_EQ(active_calls_once_settled(0), 0u);
}

// A tool that runs until its cancellation fires, then reports it.
ScriptedTool::Execute until_cancelled(Gate& started) {
  return [&started](const agent::ToolContext& context, const json&) -> Result<json> {
    started.open();
    Gate never;
    never.wait(context.cancel);
    return fail(AppError::cancelled());
  };
}

TEST_F(ToolExecution, TheTimeLimitCancelsARunningCall) {
  agent_->call_time_limit = std::chrono::milliseconds(50);
  Gate started;
  add_tool("verify_install_files", 0, until_cancelled(started));
  start();
  const json answer = call(open_session(), "verify_install_files", json::object());
  EXPECT_EQ(answer["isError"], true);
  const json& run = answer["structuredContent"];
  EXPECT_EQ(run["result"], (json{{"error", "已取消"}}));
  EXPECT_EQ(run["cancellationRequested"], true);
  EXPECT_EQ(scalar("SELECT status FROM agent_turns WHERE id=?1", run["turnId"].get<std::string>()), "cancelled");
  EXPECT_EQ(scalar("SELECT status FROM tool_calls WHERE id=?1", run["toolCallId"].get<std::string>()), "cancelled");
}

TEST_F(ToolExecution, TheDependencyGraphToolHasNoTimeLimit) {
  agent_->call_time_limit = std::chrono::milliseconds(50);
  Gate graph_started;
  Gate release;
  add_tool("resolve_modrinth_dependency_graph", 0, [&](const agent::ToolContext& context, const json&) -> Result<json> {
    graph_started.open();
    if (!release.wait(context.cancel)) return fail(AppError::cancelled());
    return json{{"graph", "whole"}};
  });
  Gate timed_started;
  add_tool("verify_install_files", 0, until_cancelled(timed_started));
  start();
  auto graph = call_async(open_session(), "resolve_modrinth_dependency_graph", json::object());
  graph_started.wait();
  // A timed call started later has been stopped by its limit; the graph call, older, still runs.
  // (No early return before the release: the graph call would hold the test's end for ever.)
  const json timed = call(open_session(), "verify_install_files", json::object());
  EXPECT_EQ(timed["structuredContent"]["cancellationRequested"], true);
  EXPECT_EQ(active_calls_once_settled(1), 1u);
  release.open();
  const json answer = graph.get();
  ASSERT_EQ(answer["isError"], false) << answer.dump();
  EXPECT_EQ(answer["structuredContent"]["result"], (json{{"graph", "whole"}}));
  EXPECT_EQ(answer["structuredContent"]["cancellationRequested"], false);
}

TEST_F(ToolExecution, AClientCancellationStopsTheCallAndFreesTheSessionAfterwards) {
  Gate started;
  add_tool("inspect_install", 0, until_cancelled(started));
  start();
  const std::string session = open_session();
  auto pending = call_async(session, "inspect_install", json::object(), 41);
  started.wait();
  json note{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 41}}}};
  auto sent = client().Post("/mcp", auth_headers(session), note.dump(), "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 202);
  const json answer = pending.get();
  EXPECT_EQ(answer["structuredContent"]["cancellationRequested"], true);
  EXPECT_EQ(answer["structuredContent"]["result"], (json{{"error", "已取消"}}));
  // The outcome stays readable in the conversation.
  const json events = call(session, "vlm_events", json::object());
  EXPECT_EQ(events["structuredContent"]["events"].back()["kind"], "done");
  EXPECT_EQ(events["structuredContent"]["events"].back()["payload"]["status"], "cancelled");
}

TEST_F(ToolExecution, AStopDuringALongCallDrainsIt) {
  Gate started;
  Gate stop_seen;
  Gate release;
  add_tool("list_installs", 0, [&](const agent::ToolContext& context, const json&) -> Result<json> {
    started.open();
    Gate never;
    never.wait(context.cancel);
    stop_seen.open();
    release.wait();
    return fail(AppError::cancelled());
  });
  start();
  const std::string endpoint = server_->status().endpoint.value();
  auto pending = call_async(open_session(), "list_installs", json::object());
  started.wait();
  auto stopping = std::async(std::launch::async, [&] { return server_->stop_command(); });
  // The shutdown has told the call to stop; the server drains until it has.
  stop_seen.wait();
  const json draining = json::parse(local_server_status_json(server_->status()));
  EXPECT_EQ(draining["running"], false);
  EXPECT_EQ(draining["stopping"], true);
  EXPECT_EQ(draining["activeCalls"], 1);
  EXPECT_EQ(draining["endpoint"], endpoint);
  release.open();
  const json answer = pending.get();
  EXPECT_EQ(answer["structuredContent"]["cancellationRequested"], true);
  EXPECT_EQ(answer["structuredContent"]["result"], (json{{"error", "已取消"}}));
  ASSERT_TRUE(stopping.get());
  const auto stopped = server_->status();
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.stopping);
  EXPECT_EQ(stopped.active_calls, 0u);
}

// The program's end with an outside host's call in flight: the managed state lets go of the
// server, whose end tells the call to stop and waits for it within its grace. Once the server is
// gone, nothing of the call holds the agent or the database any more.
TEST_F(ToolExecution, TheServersEndAtTheProgramsEndWaitsForACallInFlight) {
  Gate started;
  add_tool_waiting_for_its_cancel(started);
  start();
  auto pending = call_async(open_session(), "list_installs", json::object());
  started.wait();
  ASSERT_GT(agent_.use_count(), 1);

  std::weak_ptr<LocalMcpServer> alive = server_;
  const auto began = std::chrono::steady_clock::now();
  server_.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(alive.expired()) << "something else still held the server";
  EXPECT_LT(took, std::chrono::seconds(5)) << "the end sat out the grace";
  EXPECT_EQ(agent_.use_count(), 1) << "a call's thread still holds the agent after the server's end";
  // The outside host was answered before the endpoint went: its call was stopped, and its records
  // are complete in manager.db.
  expect_stopped_call(pending.get());
}

// The program's end reaches a running call at once, before the server itself is released: a tool
// waiting on its cancel (as an approval or a download does) ends and its host is answered. The
// call is recorded cancelled also when the tool, cut short, fails with an error of another kind.
struct CutShortTool {
  std::string name;
  AppError error;
};

void PrintTo(const CutShortTool& c, std::ostream* out) { *out << c.name; }

class ProgramsEndDuringACall : public ToolExecution, public ::testing::WithParamInterface<CutShortTool> {};

TEST_P(ProgramsEndDuringACall, StopsTheCallAtOnceAndRecordsItCancelled) {
  const vlm::testing::ProgramStopLowered reset;
  Gate started;
  add_tool_waiting_for_its_cancel(started, GetParam().error);
  start();
  auto pending = call_async(open_session(), "list_installs", json::object());
  started.wait();
  util::request_program_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the call missed the program's end";
  expect_stopped_call(pending.get());
  EXPECT_EQ(scalar("SELECT status FROM tool_calls WHERE name=?1", "list_installs"), "cancelled");
}

INSTANTIATE_TEST_SUITE_P(Tools, ProgramsEndDuringACall,
                         ::testing::Values(CutShortTool{"TheToolAnswersCancelled", AppError::cancelled()},
                                           CutShortTool{"TheToolFailsOtherwise",
                                                        AppError::other("the hand-over was cut short")}),
                         [](const ::testing::TestParamInfo<CutShortTool>& info) { return info.param.name; });

// The program's end with a call whose tool ignores its stop: the server's end tells it to stop,
// gives it the grace and then ends without it, its host answered as cancelled. The call goes on
// holding what it uses and leaves its records complete once the tool returns.
TEST_F(ToolExecution, TheServersEndIsBoundedWhenACallIgnoresItsStop) {
  Gate started;
  Gate release;
  auto pending = call_ignoring_its_stop(started, release);
  auto context = server_->context();
  ASSERT_TRUE(context);

  const auto began = std::chrono::steady_clock::now();
  server_.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, kShutdownCallGrace);
  EXPECT_LT(took, kShutdownCallGrace + std::chrono::seconds(3));
  expect_answered_cancelled(pending.get());
  EXPECT_EQ(context->tracker.count(), 1u);

  // The tool returns after the server is gone; the call finishes on its own and lets go.
  release.open();
  expect_late_call_finished(*context);
  EXPECT_EQ(agent_.use_count(), 1) << "the call's thread still holds the agent";
}

// A user's stop waits for its calls as long as they run. The program's end bounds that wait as it
// bounds the server's release: a quit while the stop waits for a call that ignores its stop is
// over within the grace, the host answered as cancelled, the server stopped. Another host that
// stopped in the middle of its request's body adds nothing to it.
TEST_F(ToolExecution, AUsersStopThatWaitsForACallEndsWithinTheGraceOnceTheProgramEnds) {
  const vlm::testing::ProgramStopLowered reset;
  Gate started;
  Gate release;
  auto pending = call_ignoring_its_stop(started, release);
  auto context = server_->context();
  ASSERT_TRUE(context);
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"server/discover"})";
  RawPeer stalled(endpoint_.port);
  begin_checked_request(stalled, body);
  ASSERT_TRUE(stalled.send(body.substr(0, 20)));

  Gate stopping;
  context->on_shutdown([&stopping] { stopping.open(); });
  auto stop = std::async(std::launch::async, [this] { return server_->stop_command(); });
  stopping.wait();
  ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the stop did not wait for its call";
  const auto raised = std::chrono::steady_clock::now();
  util::request_program_stop();
  ASSERT_EQ(stop.wait_for(kShutdownCallGrace + std::chrono::seconds(3)), std::future_status::ready)
      << "the stop still waits for its call after the program's end";
  const auto took = std::chrono::steady_clock::now() - raised;
  EXPECT_GE(took, kShutdownCallGrace) << "the call was not given its grace";
  EXPECT_LT(took, kShutdownCallGrace + std::chrono::seconds(1)) << "the stop waited for the stalled host as well";
  EXPECT_TRUE(stalled.ends_within(std::chrono::seconds(1)));
  const Status stopped = stop.get();
  EXPECT_TRUE(stopped) << stopped.error().display();
  expect_answered_cancelled(pending.get());
  const LocalServerStatus status = server_->status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.stopping);
  EXPECT_FALSE(status.startup_requested);
  EXPECT_EQ(context->tracker.count(), 1u);

  release.open();
  expect_late_call_finished(*context);
}

TEST_F(ToolExecution, ASessionWhoseCallRunsPastTheIdleLimitStaysOpen) {
  Gate started;
  Gate release;
  add_tool("list_installs", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    started.open();
    release.wait();
    return json{{"done", true}};
  });
  start();
  const std::string session = open_session();
  auto pending = call_async(session, "list_installs", json::object());
  started.wait();
  advance_session_clock_for_tests(kSessionIdleLimit + std::chrono::minutes(1));
  // Another host's initialize ends the sessions idle past the limit; this one is in use.
  EXPECT_FALSE(open_session().empty());
  release.open();
  EXPECT_EQ(pending.get()["structuredContent"]["result"], (json{{"done", true}}));
  EXPECT_EQ(rpc(session, "ping", json::object())["result"], json::object());
}

TEST_F(ToolExecution, AnArchivedConversationRunsNothing) {
  auto tool = add_tool("read_skill", 0, [](const agent::ToolContext&, const json&) -> Result<json> { return json{}; });
  start();
  const std::string session = open_session();
  const std::string conversation = call(session, "vlm_session", json::object())["structuredContent"]["conversationId"];
  ASSERT_TRUE(agent::set_conversation_archived_flag(*db_, conversation, true));
  const json answer = call(session, "read_skill", json::object());
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["structuredContent"], (json{{"error", "权限被拒绝: Restore this conversation before running tools"}}));
  EXPECT_EQ(tool->executed(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_turns WHERE conversation_id=?1", conversation), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_calls WHERE conversation_id=?1", conversation), 0);
}

TEST_F(ToolExecution, AValidDownloadCallGoesOnAsAnExportedCall) {
  add_tool("check_modrinth_dependencies", 0,
           [](const agent::ToolContext&, const json&) -> Result<json> { return json::object(); });
  start();
  // The fixture's download_mod answers {} once its arguments pass the check.
  const json answer = call(
      open_session(), "download_mod",
      json{{"resolution_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"gameName", "Skyrim Special Edition"}});
  ASSERT_EQ(answer["isError"], false) << answer.dump();
  EXPECT_EQ(answer["structuredContent"]["result"], json::object());
}

// The desktop's own turn admission and an MCP call in one conversation: whichever is admitted
// first, the other is refused, also when both start at the same moment.
class DesktopAndMcpTurns : public ToolExecution {
 protected:
  void SetUp() override {
    ToolExecution::SetUp();
    auto runtime = agent::create_agent_runtime(agent::RuntimeInputs{
        .db = *db_,
        .credentials = nullptr,
        .sink = agent_->events.sink,
        .turn_loop = [this](const agent::AgentRuntime&, const agent::TurnInputs&, std::string&) -> Status {
          desktop_release_.wait();
          return {};
        },
        .tool_services = {},
        .data_root = tmp_.path(),
        .context_window = {}});
    ASSERT_TRUE(runtime) << runtime.error().display();
    runtime_.emplace(std::move(*runtime));
  }
  void TearDown() override {
    desktop_release_.open();
    if (runtime_) runtime_->turn_threads->join_all();
    ToolExecution::TearDown();
  }

  Result<std::string> desktop_turn(const std::string& conversation) {
    return agent::begin_agent_turn(*runtime_, agent::TurnRequest{.conversation_id = conversation, .content = "hello"},
                                   std::nullopt, agent::UserOrigin{});
  }

  Gate desktop_release_;
  std::optional<agent::AgentRuntime> runtime_;
};

TEST_F(DesktopAndMcpTurns, ARunningDesktopTurnRefusesTheMcpCallAndTheReverse) {
  Gate started;
  Gate release;
  add_tool("plan_install", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    started.open();
    release.wait();
    return json::object();
  });
  start();
  const std::string session = open_session();
  const std::string conversation = call(session, "vlm_session", json::object())["structuredContent"]["conversationId"];

  ASSERT_TRUE(desktop_turn(conversation));
  const json refused = call(session, "plan_install", json::object());
  EXPECT_EQ(refused["structuredContent"], (json{{"error", "冲突: Conversation already has an active Agent turn"}}));
  desktop_release_.open();
  runtime_->turn_threads->join_all();

  auto running = call_async(session, "plan_install", json::object());
  started.wait();
  auto desktop = desktop_turn(conversation);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().kind(), ErrorKind::Conflict);
  release.open();
  EXPECT_EQ(running.get()["isError"], false);
}

TEST_F(DesktopAndMcpTurns, StartedTogetherOnlyOneIsAdmitted) {
  // Both the desktop turn and the MCP call hold until the round ends, so two admitted turns would
  // overlap; `known` opens once the MCP call was either refused or admitted.
  std::atomic<bool> mcp_admitted{false};
  std::unique_ptr<Gate> known;
  add_tool("install_mod", 0, [&](const agent::ToolContext&, const json&) -> Result<json> {
    mcp_admitted = true;
    known->open();
    desktop_release_.wait();
    return json::object();
  });
  start();
  for (int round = 0; round < 20; ++round) {
    desktop_release_.close();
    mcp_admitted = false;
    known = std::make_unique<Gate>();
    const std::string session = open_session();
    const std::string conversation = call(session, "vlm_session", json::object())["structuredContent"]["conversationId"];
    Gate go;
    auto mcp = std::async(std::launch::async, [&] {
      go.wait();
      json answer = call(session, "install_mod", json::object());
      known->open();
      return answer;
    });
    auto desktop = std::async(std::launch::async, [&] {
      go.wait();
      return desktop_turn(conversation);
    });
    go.open();
    const auto desktop_started = desktop.get();
    known->wait();
    const bool both = desktop_started && mcp_admitted;
    desktop_release_.open();
    const json answer = mcp.get();
    runtime_->turn_threads->join_all();
    EXPECT_FALSE(both) << "round " << round << ": a desktop turn and an MCP call ran together";
    if (desktop_started) {
      EXPECT_EQ(answer["structuredContent"], (json{{"error", "冲突: Conversation already has an active Agent turn"}}))
          << "round " << round;
    } else {
      EXPECT_EQ(desktop_started.error().kind(), ErrorKind::Conflict) << "round " << round;
      EXPECT_EQ(answer["isError"], false) << "round " << round << answer.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_turns WHERE conversation_id=?1", conversation), 1);
    ASSERT_EQ(client().Delete("/mcp", auth_headers(session))->status, 200);
  }
}

}  // namespace
}  // namespace vlm::local_mcp
