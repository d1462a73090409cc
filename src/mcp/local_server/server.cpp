#include "mcp/local_server/server.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/connections/server_commands.hpp"
#include "mcp/local_server/body_deadline.hpp"
#include "mcp/local_server/context.hpp"
#include "mcp/local_server/execution.hpp"
#include "mcp/local_server/guard.hpp"
#include "mcp/local_server/loopback_http.hpp"
#include "mcp/local_server/sessions.hpp"
#include "web/http/client.hpp"
#include "records/mcp_server.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/settings/local_mcp_startup.hpp"

namespace vlm::local_mcp {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::mcp::local_server";
constexpr auto kServerTaskGrace = std::chrono::seconds(5);

void warn(std::string_view message, const AppError& error) {
  logging::log(logging::Level::Warn, kLogTarget, message, {{"err", error.display()}});
}

// A request's head checked before its body is read: the refusing answer, or none.
std::optional<HttpAnswer> check_head(const LocalServerContext& context, const std::string& own_origin,
                                     const HttpHead& head) {
  const RequestHead request{.shutting_down = context.shutdown_fired(),
                            .origin = head.values("Origin"),
                            .authorization = head.values("Authorization"),
                            .target = head.target};
  const auto refusal = check_request_head(context.auth, own_origin, request);
  if (!refusal) return std::nullopt;
  HttpAnswer answer{.status = *refusal};
  if (*refusal == 401) answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  return answer;
}

// A request whose head passed, with its body read: the body's checks, then the route.
HttpAnswer route(const LocalServerContext& context, McpSessions& sessions, HttpRequest&& request) {
  if (auto refusal = check_request_body(context.auth, request.body)) return HttpAnswer{.status = *refusal};
  // Any query was refused with the head, so the target is the path.
  if (request.head.target != "/mcp") return HttpAnswer{.status = 404};
  const auto optional_text = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto value = request.head.first(name)) return std::string(*value);
    return std::nullopt;
  };
  McpHttpRequest mcp{.method = request.head.method,
                     .host = optional_text("Host").value_or(""),
                     .accept = optional_text("Accept").value_or(""),
                     .session_id = optional_text("Mcp-Session-Id"),
                     .body = std::move(request.body)};
  McpHttpResponse served = sessions.handle(mcp);
  HttpAnswer answer{.status = served.status};
  if (served.session_id) answer.headers.emplace_back("Mcp-Session-Id", *served.session_id);
  if (!served.body.empty()) {
    answer.headers.emplace_back("Content-Type", std::move(served.content_type));
    answer.body = std::move(served.body);
  }
  return answer;
}

// A step of a request's handling behind the thread guard: one that ends abnormally is answered
// 500 without a body (its text goes to the log, not to the peer), and the connection serves on.
template <typename F>
HttpAnswer serve_guarded(std::string_view what, F&& body) {
  auto answered = run_guarded(what, [&]() -> Result<HttpAnswer> { return body(); });
  if (!answered) return HttpAnswer{.status = 500};
  return std::move(*answered);
}

// How long a server's end waits for the calls it told to stop.
enum class CallWait {
  // A user's stop: as long as they run, until the program's end; then the grace at most.
  UntilTheProgramsEnd,
  // The server's release: the grace at most.
  Grace,
};

// Waits for the calls in flight to end. A call that ignores its stop is left to finish on its
// own, holding what it uses (the session, the database, the agent); its host was answered as
// cancelled once the grace ran out.
void wait_for_calls(LocalServerContext& context, CallWait wait) {
  if (wait == CallWait::UntilTheProgramsEnd && context.tracker.wait_closed_and_empty(util::program_stop())) return;
  if (context.tracker.wait_closed_and_empty_for(kShutdownCallGrace)) return;
  logging::log(logging::Level::Warn, kLogTarget, "local MCP calls still running at the server's end",
               {{"calls", std::to_string(context.tracker.count())}});
}

// The HTTP service of one start and the thread that serves it.
struct ServerTask {
  std::shared_ptr<LoopbackHttpServer> http;
  std::shared_future<bool> outcome;
  std::shared_ptr<std::atomic<bool>> ended;
  std::thread thread;
  // At the program's end the service's stop closes every connection that is not serving a
  // request: a head or body still arriving, an idle kept-alive connection, an answer its host
  // leaves unread. Only a running call is waited for, within its grace.
  std::optional<std::stop_callback<std::function<void()>>> at_program_end;

  // The bounded wait of a stop: the service gets its grace to end by itself, after which every
  // connection it still has is closed; either way its thread has ended on return. Answers
  // whether it had ended by itself with an error.
  bool finish() {
    bool failed = false;
    if (outcome.wait_for(kServerTaskGrace) == std::future_status::ready) {
      failed = !outcome.get();
    } else {
      http->abort();
    }
    if (thread.joinable()) thread.join();
    return failed;
  }
};

}  // namespace

struct LocalMcpServer::Phase {
  struct Stopped {};
  struct Running {
    std::string endpoint;
    std::shared_ptr<LocalServerContext> context;
    std::shared_ptr<ServerTask> task;
  };
  struct Draining {
    std::string endpoint;
    std::shared_ptr<LocalServerContext> context;
  };
  std::variant<Stopped, Running, Draining> value;

  ~Phase() {
    // A server torn down without a stop still tells its context to shut down.
    if (auto* running = std::get_if<Running>(&value)) {
      running->context->begin_shutdown();
      // The calls in flight were told to stop: each gets the grace to end, so that none still
      // holds the database or the tools once the server is gone.
      wait_for_calls(*running->context, CallWait::Grace);
      if (running->task) (void)running->task->finish();
    } else if (auto* draining = std::get_if<Draining>(&value)) {
      draining->context->begin_shutdown();
    }
  }
};

std::string local_server_status_json(const LocalServerStatus& status) { return vlm::json::write(status); }

std::shared_ptr<LocalMcpServer> LocalMcpServer::create(db::ManagerDb db, credentials::SecretService secrets,
                                                       std::shared_ptr<const DesktopAgent> agent,
                                                       std::shared_ptr<const mcp::McpConnections> connections) {
  return std::shared_ptr<LocalMcpServer>(
      new LocalMcpServer(std::move(db), std::move(secrets), std::move(agent), std::move(connections)));
}

LocalMcpServer::LocalMcpServer(db::ManagerDb db, credentials::SecretService secrets,
                               std::shared_ptr<const DesktopAgent> agent,
                               std::shared_ptr<const mcp::McpConnections> connections)
    : db_(std::move(db)),
      secrets_(std::move(secrets)),
      agent_(std::move(agent)),
      connections_(std::move(connections)),
      phase_(std::make_unique<Phase>()) {}

LocalMcpServer::~LocalMcpServer() = default;

template <class Op>
auto LocalMcpServer::run_lifecycle_task(Op op) -> decltype(op()) {
  using R = decltype(op());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // The operation runs to its end even when the caller stops waiting for it.
  const AppError unfinished = AppError::other("本地 MCP 生命周期任务未完成");
  threads::start_thread("mcp lifecycle", [self = shared_from_this(), op = std::move(op), promise, unfinished]() mutable {
    std::optional<R> result;
    {
      std::lock_guard lifecycle(self->lifecycle_);
      result.emplace(run_guarded_as("mcp lifecycle task", unfinished, op));
    }
    // The server is let go before the answer leaves: once its caller has the answer, this thread
    // holds nothing of it, so the server never ends here, after the one who let go of it last.
    self.reset();
    promise->set_value(std::move(*result));
  }).detach();
  // A task whose thread ended before it answered leaves a broken promise.
  return run_guarded_as("mcp lifecycle wait", unfinished, [&] { return future.get(); });
}

Result<bool> LocalMcpServer::startup_preference() const {
  auto text = settings::read_local_mcp_startup_preference(db_);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return false;
  const auto parsed = nlohmann::json::parse(**text, nullptr, false);
  if (!parsed.is_boolean()) return fail(AppError::invalid("本地 MCP 启动偏好必须为布尔值"));
  return parsed.get<bool>();
}

std::shared_ptr<LocalServerContext> LocalMcpServer::context() const {
  std::lock_guard lock(state_);
  if (const auto* running = std::get_if<Phase::Running>(&phase_->value)) return running->context;
  if (const auto* draining = std::get_if<Phase::Draining>(&phase_->value)) return draining->context;
  return nullptr;
}

Status LocalMcpServer::connect_local_agent(const std::string& endpoint, McpSessions& sessions) {
  // A row or connection left from an earlier start points at a port and token that are gone.
  if (auto removed = mcp::remove_local_mcp_connection(*connections_); !removed) return removed;
  records::ServerConfig config = records::new_http_server_config(std::string(mcp::kLocalServerId),
                                                                 std::string(kLocalConnectionName), endpoint);
  config.bearer_secret_ref = std::string(kLocalMcpTokenRef);
  config.enabled = true;
  {
    auto guard = db_.lock();
    if (auto saved = mcp_servers::save_mcp_server_record(guard.conn(), config, false); !saved) return saved;
  }
  // A failed connect leaves the row to the start's roll-back, which removes row and connection.
  auto connected = mcp::connect_mcp_server(*connections_, config, mcp::StartMode::Local, false);
  if (!connected) return fail(std::move(connected.error()));
  // The agent may go unused for hours; its session must still be there when it calls.
  if (const auto& http = connected->session.shared->http) {
    if (auto id = http->session_id()) sessions.keep_open(*id);
  }
  return {};
}

Status LocalMcpServer::start_local_mcp_server(bool remember) {
  std::string endpoint;
  std::shared_ptr<McpSessions> sessions;
  {
    std::lock_guard state(state_);
    if (!std::holds_alternative<Phase::Stopped>(phase_->value)) {
      return fail(AppError::conflict("Local MCP server is already running or draining"));
    }
    auto listening = LoopbackHttpServer::listen_loopback();
    if (!listening) return fail(std::move(listening.error()));
    std::shared_ptr<LoopbackHttpServer> http = std::move(*listening);
    const std::string address = "127.0.0.1:" + std::to_string(http->port());

    auto token = new_local_mcp_token();
    if (!token) return fail(std::move(token.error()));
    if (!secrets_.set_secret_value(kLocalMcpTokenRef, *token)) {
      return fail(AppError::other("Cannot persist encrypted MCP token"));
    }
    auto context = std::make_shared<LocalServerContext>(LocalAuth::from_token(std::move(*token)));
    sessions = std::make_shared<McpSessions>(context, address, DesktopTools{db_, agent_});

    const std::string own_origin = "http://" + address;
    HttpRoutes routes{.check_head = [context, own_origin](const HttpHead& head) -> std::optional<HttpAnswer> {
                        auto checked = run_guarded("mcp request check", [&]() -> Result<std::optional<HttpAnswer>> {
                          return check_head(*context, own_origin, head);
                        });
                        if (!checked) return HttpAnswer{.status = 500};
                        return std::move(*checked);
                      },
                      .max_body = kMaxRequestBodyBytes,
                      .body_time = body_read_time,
                      .serve =
                          [context, sessions](HttpRequest&& request) {
                            return serve_guarded("mcp request",
                                                 [&] { return route(*context, *sessions, std::move(request)); });
                          },
                      // The server has begun to end as at a stop; its sessions and calls end with it. The phase
                      // stays Running, its status no longer running, until a stop reports the unexpected end.
                      .failed =
                          [context](const AppError& error) {
                            warn("local MCP listener failed", error);
                            context->begin_shutdown();
                          }};

    auto task = std::make_shared<ServerTask>();
    task->http = http;
    task->ended = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<std::promise<bool>>();
    task->outcome = outcome->get_future().share();
    task->at_program_end.emplace(util::program_stop(), std::function<void()>([http] { http->abort_at_stop(); }));
    context->on_shutdown([http, own_origin] {
      http->stop();
      // A connection the program's own client keeps to the stopped server is dead: it goes now
      // rather than at the agent's next request.
      http::close_idle_connections(own_origin);
    });
    task->thread = threads::start_thread("mcp listener", [http, routes = std::move(routes), outcome, ended = task->ended] {
      const auto served = run_guarded("mcp listener", [&]() -> Status { return http->serve(routes); });
      ended->store(true);
      outcome->set_value(served.has_value());
    });

    endpoint = "http://" + address + "/mcp";
    phase_->value = Phase::Running{endpoint, context, task};
  }

  // The program's own agent reaches the tools through the same endpoint, without the state lock:
  // its requests are answered by the server that was just started.
  Status started = connect_local_agent(endpoint, *sessions);
  if (!started) {
    // A connect the program's end cut short failed at nothing: it stays a cancel, whatever step
    // of the handshake it ended in.
    if (started.error().kind() == ErrorKind::Cancelled || util::program_stopping()) {
      started = fail(AppError::cancelled());
    } else {
      started = fail(AppError::other("无法将本地工具连接到 Agent（" + started.error().display() + "）"));
    }
  } else if (remember) {
    started = mcp::set_local_mcp_startup_requested(db_);
  }
  if (!started) {
    if (auto rolled_back = shutdown_local_mcp_server(); !rolled_back) {
      warn("回滚本地 MCP 启动时未能完成清理", rolled_back.error());
    }
    return started;
  }
  return {};
}

Status LocalMcpServer::drain_local_mcp_server() {
  std::shared_ptr<LocalServerContext> context;
  std::shared_ptr<ServerTask> task;
  {
    std::lock_guard state(state_);
    if (std::holds_alternative<Phase::Stopped>(phase_->value)) return {};
    if (std::holds_alternative<Phase::Draining>(phase_->value)) {
      return fail(AppError::conflict("Local MCP server is still draining"));
    }
    auto running = std::get<Phase::Running>(std::move(phase_->value));
    context = running.context;
    task = running.task;
    context->begin_shutdown();
    phase_->value = Phase::Draining{std::move(running.endpoint), context};
  }

  // The shutdown task: every admitted call first, then a bounded wait for the HTTP service. The
  // program's end bounds the wait for the calls as the server's release does, so that a quit
  // while a stop waits is over within the grace.
  const auto shut_down = [self = shared_from_this(), context, task]() -> Status {
    Status result = run_guarded("Local MCP shutdown task", [&]() -> Status {
      wait_for_calls(*context, CallWait::UntilTheProgramsEnd);
      if (task->finish()) return fail(AppError::other("Local MCP HTTP server stopped unexpectedly"));
      return {};
    });
    // A task that ended abnormally before it finished the service still ends it, so that no
    // thread of it lives on; either way the server is stopped, never left draining for good.
    if (task->thread.joinable()) (void)run_guarded("mcp listener end", [&] { (void)task->finish(); });
    {
      std::lock_guard state(self->state_);
      self->phase_->value = Phase::Stopped{};
    }
    return result;
  };
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  const Status started = run_guarded("Local MCP shutdown task start", [&]() -> Status {
    // The task, and the server it holds, are let go before the answer leaves, so that this
    // thread never holds the last reference once its caller has the answer.
    threads::start_thread("mcp shutdown", [work = std::function<Status()>(shut_down), promise]() mutable {
      Status result = work();
      work = nullptr;
      promise->set_value(std::move(result));
    }).detach();
    return {};
  });
  if (!started) {
    // Without a thread of its own the shutdown runs here, to its end; the stop still fails.
    (void)shut_down();
    return started;
  }
  return run_guarded_as("mcp shutdown wait", AppError::other("Local MCP shutdown task failed"),
                        [&] { return future.get(); });
}

Status LocalMcpServer::shutdown_local_mcp_server() {
  // The agent's connection goes while the server drains; neither waits for the other.
  auto removal = std::async(std::launch::async, [connections = connections_] {
    threads::name_this_thread("mcp removal");
    return run_guarded("local connection removal", [&] { return mcp::remove_local_mcp_connection(*connections); });
  });
  Status drained = drain_local_mcp_server();
  Status removed = removal.get();
  if (!drained && !removed) {
    warn("本地 MCP 监听器关闭失败", drained.error());
    return removed;
  }
  if (!drained) return drained;
  return removed;
}

Status LocalMcpServer::stop_local_mcp_server() {
  Status cleared = settings::clear_local_mcp_startup_preference(db_);
  if (!cleared) cleared = fail(AppError::other("无法清除本地 MCP 启动偏好（" + cleared.error().display() + "）"));
  Status shut = shutdown_local_mcp_server();
  if (!cleared && !shut) warn("关闭本地 MCP 时未能完成清理", shut.error());
  if (!cleared) return cleared;
  return shut;
}

Status LocalMcpServer::restore_local_mcp_server() {
  {
    std::lock_guard state(state_);
    if (!std::holds_alternative<Phase::Stopped>(phase_->value)) return {};
  }
  // What an earlier run left of the agent's connection is stale: port and token change every start.
  if (auto removed = mcp::remove_local_mcp_connection(*connections_); !removed) return removed;
  auto wanted = startup_preference();
  if (!wanted) return fail(std::move(wanted.error()));
  if (!*wanted) return {};
  return start_local_mcp_server(false);
}

LocalServerStatus LocalMcpServer::read_status_locked() {
  std::lock_guard state(state_);
  LocalServerStatus status;
  auto wanted = startup_preference();
  if (!wanted) {
    warn("无法读取本地 MCP 启动偏好", wanted.error());
  } else {
    status.startup_requested = *wanted;
  }
  if (const auto* running = std::get_if<Phase::Running>(&phase_->value)) {
    status.running = !running->task->ended->load();
    status.endpoint = running->endpoint;
    status.active_calls = running->context->tracker.count();
  } else if (const auto* draining = std::get_if<Phase::Draining>(&phase_->value)) {
    status.stopping = true;
    status.endpoint = draining->endpoint;
    status.active_calls = draining->context->tracker.count();
  }
  return status;
}

Result<LocalServerStatus> LocalMcpServer::start_command(std::string_view confirmation) {
  if (confirmation != kStartConfirmationWord) return fail(AppError::denied("需在桌面确认开启本地工具"));
  return run_lifecycle_task([this]() -> Result<LocalServerStatus> {
    if (auto started = start_local_mcp_server(true); !started) return fail(std::move(started.error()));
    return read_status_locked();
  });
}

Status LocalMcpServer::stop_command() {
  return run_lifecycle_task([this] { return stop_local_mcp_server(); });
}

Status LocalMcpServer::restore() {
  return run_lifecycle_task([this] { return restore_local_mcp_server(); });
}

LocalServerStatus LocalMcpServer::status() { return read_status_locked(); }

void run_mcp_startup_restore(LocalMcpServer& server, const std::function<void()>& progress) {
  // A restore that ended with the program's end is not logged, as a kill there would log
  // nothing; the start-up wish stays for the next start.
  if (auto restored = server.restore(); !restored && !util::program_stopping()) {
    logging::log(logging::Level::Warn, kLogTarget, "could not restore local MCP server",
                 {{"error", restored.error().display()}});
  }
  progress();
}

}  // namespace vlm::local_mcp
