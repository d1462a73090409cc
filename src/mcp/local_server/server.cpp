#include "mcp/local_server/server.hpp"

#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/connections/server_commands.hpp"
#include "mcp/local_server/body_deadline.hpp"
#include "mcp/local_server/context.hpp"
#include "mcp/local_server/guard.hpp"
#include "mcp/local_server/sessions.hpp"
#include "web/http/client.hpp"
#include "records/mcp_server.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/settings/local_mcp_startup.hpp"

namespace vlm::local_mcp {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::mcp::local_server";
constexpr auto kServerTaskGrace = std::chrono::seconds(5);
// A kept-alive connection holds its worker between requests, and a session's host may keep several
// connections open (its standing event stream and its posts): enough workers that a connection
// never waits behind idle ones of other sessions.
constexpr std::size_t kHttpWorkers = kMaxSessions * 4;

void warn(std::string_view message, const AppError& error) {
  logging::log(logging::Level::Warn, kLogTarget, message, {{"err", error.display()}});
}

// The HTTP library's pool, whose threads serve the sessions' requests: they carry the name "mcp
// session" in the log, and each connection they serve runs behind the thread guard, so that
// nothing the library or a handler throws ends the process.
class SessionPool : public httplib::TaskQueue {
 public:
  explicit SessionPool(std::size_t workers) : pool_(workers) {}

  void enqueue(std::function<void()> serve) override {
    pool_.enqueue([serve = std::move(serve)] {
      if (threads::current_thread_name() != kThreadName) threads::name_this_thread(std::string(kThreadName));
      run_guarded("mcp connection", serve);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  static constexpr std::string_view kThreadName = "mcp session";
  httplib::ThreadPool pool_;
};

// A request's head checked before it is routed: Handled with the refusing status, or Unhandled.
httplib::Server::HandlerResponse check_head(const std::shared_ptr<LocalServerContext>& context,
                                            const std::string& own_origin, const httplib::Request& req,
                                            httplib::Response& res) {
  RequestHead head{.shutting_down = context->shutdown_fired(), .origin = {}, .authorization = {}, .target = req.target};
  const auto origins = req.headers.equal_range("Origin");
  for (auto it = origins.first; it != origins.second; ++it) head.origin.emplace_back(it->second);
  const auto range = req.headers.equal_range("Authorization");
  for (auto it = range.first; it != range.second; ++it) head.authorization.emplace_back(it->second);
  const auto refusal = check_request_head(context->auth, own_origin, head);
  if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
  res.status = *refusal;
  if (*refusal == 401) res.set_header("WWW-Authenticate", "Bearer");
  return httplib::Server::HandlerResponse::Handled;
}

// A request handler's body behind the thread guard: one that ends abnormally is answered 500
// without a body (its text goes to the log, not to the peer), and the worker serves on.
template <typename F>
void serve_guarded(std::string_view what, httplib::Response& res, F&& body) {
  const Status served = run_guarded(what, [&]() -> Status {
    body();
    return {};
  });
  if (served) return;
  res.status = 500;
  res.headers.clear();
  res.body.clear();
}

// The HTTP service of one start and the thread that serves it.
struct ServerTask {
  std::shared_ptr<httplib::Server> http;
  std::shared_future<bool> outcome;
  std::shared_ptr<std::atomic<bool>> ended;
  std::thread thread;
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
      if (running->task && running->task->thread.joinable()) running->task->thread.join();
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
    std::lock_guard lifecycle(self->lifecycle_);
    promise->set_value(run_guarded_as("mcp lifecycle task", unfinished, op));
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
  records::ServerConfig config =
      records::new_http_server_config(std::string(mcp::kLocalServerId), std::string(kLocalConnectionName), endpoint);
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
    auto http = std::make_shared<httplib::Server>();
    http->new_task_queue = [] { return new SessionPool(kHttpWorkers); };
    // Headers and body go out in separate writes; without this every answer with a body waits
    // for the client's delayed acknowledgement. Set before the bind: accepted sockets inherit it.
    http->set_tcp_nodelay(true);
    // The library closes a kept-alive connection after five requests by default, so a busy host
    // would open a new connection every fifth call; idle connections still end after 5 s.
    http->set_keep_alive_max_count(1000);
    const int port = http->bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail(AppError::io_from_errno(errno, "bind 127.0.0.1:0"));
    const std::string address = "127.0.0.1:" + std::to_string(port);

    auto token = new_local_mcp_token();
    if (!token) return fail(std::move(token.error()));
    if (!secrets_.set_secret_value(kLocalMcpTokenRef, *token)) {
      return fail(AppError::other("Cannot persist encrypted MCP token"));
    }
    auto context = std::make_shared<LocalServerContext>(LocalAuth::from_token(std::move(*token)));
    sessions = std::make_shared<McpSessions>(context, address, DesktopTools{db_, agent_});

    http->set_payload_max_length(kMaxRequestBodyBytes);
    // Each single read of a connection waits at most this long; the whole body has its own deadline.
    http->set_read_timeout(kBodyReadTime.count(), 0);
    const std::string own_origin = "http://" + address;
    http->set_pre_routing_handler([context, own_origin](const httplib::Request& req, httplib::Response& res) {
      auto handled = httplib::Server::HandlerResponse::Handled;
      serve_guarded("mcp request check", res, [&] { handled = check_head(context, own_origin, req, res); });
      return handled;
    });
    auto deadlines = std::make_shared<BodyDeadlines>(port);
    // The body within its size and time budget, checked; or the status that refuses it.
    auto read_body = [context, deadlines](const httplib::Request& req,
                                          const httplib::ContentReader* reader) -> std::variant<std::string, int> {
      std::string body;
      if (reader) {
        // Not JSON, whatever its parts hold.
        if (req.is_multipart_form_data()) return 400;
        const auto ticket =
            deadlines->arm(req.remote_addr, req.remote_port, std::chrono::steady_clock::now() + body_read_time());
        bool too_large = false;
        const bool read = (*reader)([&](const char* data, std::size_t size) {
          if (body.size() + size > kMaxRequestBodyBytes) {
            too_large = true;
            return false;
          }
          body.append(data, size);
          return true;
        });
        if (deadlines->disarm(ticket)) return 408;
        if (!read || too_large) return 413;
      }
      if (auto refusal = check_request_body(context->auth, body)) return *refusal;
      return body;
    };
    auto serve_mcp = [sessions, read_body](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader* reader) {
      auto body = read_body(req, reader);
      if (const int* refusal = std::get_if<int>(&body)) {
        res.status = *refusal;
        return;
      }
      McpHttpRequest request{.method = req.method,
                             .host = req.get_header_value("Host"),
                             .accept = req.get_header_value("Accept"),
                             .session_id = std::nullopt,
                             .body = std::move(std::get<std::string>(body))};
      if (req.has_header("Mcp-Session-Id")) request.session_id = req.get_header_value("Mcp-Session-Id");
      McpHttpResponse answer = sessions->handle(request);
      res.status = answer.status;
      if (answer.session_id) res.set_header("Mcp-Session-Id", *answer.session_id);
      if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
    };
    auto not_found = [read_body](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* reader) {
      auto body = read_body(req, reader);
      const int* refusal = std::get_if<int>(&body);
      res.status = refusal ? *refusal : 404;
    };
    // Methods with a body read it through the budget; a GET has none to read.
    using Route = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)>;
    for (const auto& [pattern, route] : {std::pair<std::string, Route>{"/mcp", serve_mcp}, {".*", not_found}}) {
      auto with_body = [route](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
        serve_guarded("mcp request", res, [&] { route(req, res, &reader); });
      };
      http->Get(pattern, [route](const httplib::Request& req, httplib::Response& res) {
        serve_guarded("mcp request", res, [&] { route(req, res, nullptr); });
      });
      http->Post(pattern, with_body);
      http->Delete(pattern, with_body);
      http->Put(pattern, with_body);
      http->Patch(pattern, with_body);
    }

    auto task = std::make_shared<ServerTask>();
    task->http = http;
    task->ended = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<std::promise<bool>>();
    task->outcome = outcome->get_future().share();
    // The listener only closes once the service loop has started; a shutdown right after the
    // start waits for that moment rather than leave the loop running.
    context->on_shutdown([http, ended = task->ended, own_origin] {
      while (!http->is_running() && !ended->load()) std::this_thread::yield();
      http->stop();
      // The server ends only once every connection went quiet for its keep-alive time; the
      // program's own client keeps connections to it (the agent's), and drops them now, after the
      // stop, so that none finishing a request can start another idle wait.
      http::close_idle_connections(own_origin);
    });
    task->thread = threads::start_thread("mcp listener", [http, outcome, ended = task->ended] {
      const auto listened = run_guarded("mcp listener", [&]() -> Result<bool> { return http->listen_after_bind(); });
      const bool served = listened && *listened;
      ended->store(true);
      outcome->set_value(served);
    });

    endpoint = "http://" + address + "/mcp";
    phase_->value = Phase::Running{endpoint, context, task};
  }

  // The program's own agent reaches the tools through the same endpoint, without the state lock:
  // its requests are answered by the server that was just started.
  Status started = connect_local_agent(endpoint, *sessions);
  if (!started) {
    started = fail(AppError::other("无法将本地工具连接到 Agent（" + started.error().display() + "）"));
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

  // The shutdown task: every admitted call first, then a bounded wait for the HTTP service.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  threads::start_thread("mcp shutdown", [self = shared_from_this(), context, task, promise] {
    Status result = run_guarded("Local MCP shutdown task", [&]() -> Status {
      context->tracker.wait_closed_and_empty();
      if (task->outcome.wait_for(kServerTaskGrace) == std::future_status::ready) {
        task->thread.join();
        if (!task->outcome.get()) return fail(AppError::other("Local MCP HTTP server stopped unexpectedly"));
      }
      return {};
    });
    // A service that did not end in time, or a task that ended abnormally before it joined the
    // service: its thread finishes on its own, keeping what it uses alive. Either way the server
    // is stopped, never left draining for good.
    if (task->thread.joinable()) task->thread.detach();
    {
      std::lock_guard state(self->state_);
      self->phase_->value = Phase::Stopped{};
    }
    promise->set_value(std::move(result));
  }).detach();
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
  if (auto restored = server.restore(); !restored) {
    logging::log(logging::Level::Warn, kLogTarget, "could not restore local MCP server",
                 {{"error", restored.error().display()}});
  }
  progress();
}

}  // namespace vlm::local_mcp
