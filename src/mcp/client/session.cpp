/*
 * Opens an MCP session from a stored server record and guards its later use. The record is read
 * again and compared with what the user confirmed, an HTTP or stdio transport is prepared with its
 * frame guard and credential filter, and then the handshake runs over the peer. All of this hangs
 * on one McpSessionShared, whose destructor shuts down the transport and the child, so a failure
 * while preparing can simply return. The remaining functions serve the open session: they check
 * the record again, hand out its single request slot and test the stop signals after a reply.
 */
#include "mcp/client/session.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging/logging.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "core/url/url.hpp"
#include "mcp/budget/stdio_limit.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/request.hpp"
#include "mcp/client/stdio_transport.hpp"
#include "mcp/credentials/credentials.hpp"
#include "mcp/launch/child.hpp"
#include "mcp/launch/child_command.hpp"
#include "mcp/launch/chromium_installer.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/mcp_presets/upgrades.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "web/search/script_runtime.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDisabledText = "MCP server is disabled";
constexpr std::string_view kChangedText = "MCP configuration changed; confirm again";
constexpr std::string_view kPluginChangedText = "配置已变化，请重新确认完整连接配置";
// The first slot takes the wait in seconds, the second the launch hint. The closing sentence
// follows the hint with no separator, so the hint has to bring its own punctuation.
constexpr std::string_view kStartupTimeoutTemplate = "MCP 启动超时（{} 秒）。{}未调用任何工具。";
constexpr std::string_view kHandshakeFailedTemplate = "MCP 启动握手失败。{}未调用任何工具。";
constexpr std::string_view kClientName = "velmora";
constexpr std::string_view kClientVersion = "1.0.1";
// 16 MiB, or 16,777,216 bytes. This is the amount asked of the memory budget; the guard is built
// with the amount the reservation returns.
constexpr std::uint64_t kMaxStdioFrameBytes = 16ULL * 1024 * 1024;
constexpr std::string_view kLogTarget = "velmora_lib::mcp::client";

// What the handshake needs to know about the chosen transport: the hint put into its error texts,
// and how long initialize may take.
struct LaunchProfile {
  std::string hint;
  std::chrono::seconds wait;
};

// The registry lock lasts for this one query. The record is returned by value, so callers compare
// it and launch from it without holding the database.
Result<records::ServerConfig> read_stored_record(const db::ManagerDb& registry, std::string_view id) {
  auto locked = registry.lock();
  return mcp_servers::select_mcp_servers(locked.conn(), id);
}

// Only an unexpected HTTP status keeps its description. Closed, Lost and Other all fall into the
// general case.
McpHandshakeFailure handshake_failure_of(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailure::Kind::MemoryBudget: return {McpHandshakeFailure::Kind::MemoryBudget, {}};
    case TransportFailure::Kind::UnexpectedResponse:
      return {McpHandshakeFailure::Kind::UnexpectedResponse, failure.description};
    case TransportFailure::Kind::ResponseTooLarge: return {McpHandshakeFailure::Kind::ResponseTooLarge, {}};
    default: return {McpHandshakeFailure::Kind::Other, {}};
  }
}

// The initialize request, then the initialized notification, raced against the caller and the
// start-up wait.
Status run_handshake(McpSessionShared& shared, const LaunchProfile& profile, std::stop_token cancel) {
  const nlohmann::json params = {{"protocolVersion", kMcpProtocolVersion},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto pending = shared.peer->start_request("initialize", params);
  // Taken after start_request returns, so time spent inside the send is not counted against the
  // start-up wait.
  const auto deadline = Clock::now() + profile.wait;
  // Neither the guard nor the closed token is watched here; mcp_client_session tests the guard
  // once the handshake is over. A connection that breaks still ends the wait, because the peer
  // then finishes the reply as failed.
  const ReplyWait end = wait_for_reply(*pending, nullptr, cancel, {}, deadline);
  auto handshake_failed = [&](std::string specific) {
    return fail(AppError::other(fmt::format(fmt::runtime(kHandshakeFailedTemplate), specific)));
  };
  switch (end) {
    case ReplyWait::Cancelled: return fail(AppError::cancelled());
    case ReplyWait::Deadline:
      return fail(AppError::other(fmt::format(fmt::runtime(kStartupTimeoutTemplate), profile.wait.count(), profile.hint)));
    // With no guard and an empty closed token, Reply is the one value left, so an outcome is
    // present below.
    default: break;
  }
  // Copied out so that the reply's mutex is released before the next message is sent.
  std::string version;
  {
    std::lock_guard lock(pending->mutex());
    const RequestOutcome& outcome = *pending->outcome();
    if (outcome.kind == RequestOutcome::Kind::Failed) {
      return handshake_failed(mcp_handshake_error_text(handshake_failure_of(outcome.failure), profile.hint));
    }
    // The server's own error text is left out of the message; the user sees the launch hint.
    if (outcome.kind == RequestOutcome::Kind::RemoteError) return handshake_failed(profile.hint);
    const auto& result = *outcome.value;
    // The type is tested first because get<std::string>() throws on any other JSON type.
    if (!result.is_object() || !result.contains("protocolVersion") || !result["protocolVersion"].is_string()) {
      return handshake_failed(profile.hint);
    }
    version = result["protocolVersion"].get<std::string>();
  }
  // Set before the initialized notification goes out, and with the version the server answered
  // rather than the one we offered. The standing stream is opened last, after that notification
  // was accepted for sending.
  if (shared.http) shared.http->set_protocol_version(version);
  if (auto sent = shared.peer->notify("notifications/initialized", nullptr); !sent) return handshake_failed(profile.hint);
  if (shared.http) shared.http->open_standing_stream();
  return {};
}

// H1 to H6.
Result<LaunchProfile> prepare_http_road(McpSessionShared& shared, const records::ServerConfig& record,
                                        const McpSessionContext& context, std::vector<std::string>& secrets) {
  // Made first because the transport started below takes the guard, and it is tied to the same
  // closed state as the child slot, which exists on this road too although no child is ever put in
  // it.
  shared.guard = new_frame_budget_guard(std::string(kSseFrameLabel), kMaxSseEventBytes, shared.child_slot.closed);
  auto headers = build_mcp_http_headers(*context.secrets, record);
  if (!headers) return fail(std::move(headers.error()));
  if (headers->credential) secrets.push_back(*headers->credential);
  // secrets must be complete by this point: both this flag and the filter are derived from it, and
  // a value added later would not be filtered.
  shared.has_credentials = !secrets.empty();
  auto filter = credential_filter::build_mcp_credential_filter(secrets);
  if (!filter) return fail(std::move(filter.error()));
  shared.credential_filter = std::move(*filter);
  HttpEndpoint endpoint;
  endpoint.name = record.name;
  endpoint.url = *record.url;
  if (headers->authorization) endpoint.authorization = headers->authorization->second;
  endpoint.options = mcp_http_client_options();
#ifdef VLM_TEST_BUILD
  // Tests send a fixed outside host (the maker platform's) to their loopback servers.
  if (const auto parsed = url::parse(endpoint.url)) {
    sources::add_test_pins(parsed->hostname(), sources::download_port(*parsed), endpoint.options);
  }
#endif
  // The transport gets the guard and the peer but not the whole shared state, so it does not keep
  // the session alive.
  shared.http = StreamableHttpTransport::start(std::move(endpoint), shared.guard, shared.peer);
  shared.http->stop_when(shared.closed_token());
  return LaunchProfile{std::string(kHttpLaunchHint), kHttpStartupWait};
}

// S5.
Status set_preset_download_dir(ChildCommandInputs& inputs, const records::ServerConfig& record,
                               const db::ManagerDb& registry) {
  // A record without such a variable succeeds here and leaves downloads_dir unset.
  if (!records::preset_download_dir_variable(record)) return {};
  std::filesystem::path root;
  {
    // The lock is confined to this block so that the directory work below does not hold up other
    // users of the registry.
    auto locked = registry.lock();
    auto found = mcp_presets::data_root_of_database(locked.conn());
    if (!found) return fail(std::move(found.error()));
    root = std::move(*found);
  }
  const std::filesystem::path incoming = root / "downloads" / "incoming";
  // Creates the folder if it is missing. Only success matters here; the opened handle is dropped
  // on return, and the child is given the path.
  auto opened = safe_fs::open_path_on_local_volume(incoming.string(), safe_fs::CreateMissing::Yes);
  if (!opened) return fail(std::move(opened.error()));
  inputs.downloads_dir = incoming.string();
  return {};
}

// S1 to S11.
Result<LaunchProfile> prepare_stdio_road(McpSessionShared& shared, const records::ServerConfig& record,
                                         const McpSessionContext& context, std::string_view server_id,
                                         std::vector<std::string>& secrets, std::stop_token cancel) {
  McpMemoryReservation reservation;
  auto frame = reserve_mcp_frame_budget(reservation, kMaxStdioFrameBytes, 1);
  if (!frame) return fail(std::move(frame.error()));
  // Moved into the session so that the memory stays reserved for as long as frames can arrive;
  // left in the local, it would end with this function.
  shared.frame_reservation.emplace(std::move(reservation));
  shared.guard = new_frame_budget_guard(std::string(kStdioFrameLabel), *frame, shared.child_slot.closed);

  const records::StdioLaunchProfile launch = records::builtin_stdio_launch_hint(*record.command);
  LaunchProfile profile{std::string(launch.hint), std::chrono::seconds(launch.startup_wait_seconds)};

  ChildCommandInputs inputs;
  inputs.runtime = context.runtime;
  // An empty program_env means the environment of this process, not an empty one.
  inputs.program_env = context.program_env.empty() ? platform::current_environment() : context.program_env;
  if (auto dir = set_preset_download_dir(inputs, record, context.registry); !dir) return fail(std::move(dir.error()));
  for (const auto& [variable, key] : record.env_secret_refs) {
    auto value = resolve_mcp_env_secret(*context.secrets, record, variable, key);
    if (!value) return fail(std::move(value.error()));
    // A reference without a stored value is skipped: the variable is not added and the start goes
    // on. A failed lookup, by contrast, ends it.
    if (!*value) continue;
    inputs.secret_env.emplace_back(variable, **value);
    // Each value handed to the child is also given to the filter built below, so the two lists
    // must grow together.
    secrets.push_back(**value);
  }
  shared.has_credentials = !secrets.empty();
  auto filter = credential_filter::build_mcp_credential_filter(secrets);
  if (!filter) return fail(std::move(filter.error()));
  shared.credential_filter = std::move(*filter);

  // Done before the child command is built, and only when both the command and its arguments ask
  // for it. Both steps take the cancel token, since they can run long.
  if (*record.command == kPlaywrightCommand && needs_runtime_chromium(record.args)) {
    auto folder = web_search::prepare_mcp_runtime(context.runtime, web_search::prepare_playwright_runtime, cancel);
    if (!folder) return fail(std::move(folder.error()));
    if (auto installed = run_chromium_installer(*folder, inputs.program_env, cancel); !installed) {
      return fail(std::move(installed.error()));
    }
  }
  auto command = build_mcp_child_command(record, inputs, cancel);
  if (!command) return fail(std::move(command.error()));
  for (const auto& [name, value] : launch.env) set_child_env(*command, name, value);

  // Owns nothing for an ordinary record. For a plugin's record it is held from the second read
  // until the child has been spawned, so that no other holder of the global state lock can change
  // the configuration in between.
  std::unique_lock<std::mutex> plugin_lock;
  if (record.plugin_slug) plugin_lock = storage_location::lock_global_state();
  // Waiting for the lock may have taken a while, so cancellation is tested again before a process
  // is started.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  if (record.plugin_slug) {
    // The comparison in mcp_client_session may be old by now, because secrets, the runtime and an
    // installer run came after it.
    auto again = read_stored_record(context.registry, server_id);
    if (!again) return fail(std::move(again.error()));
    if (!records::eq_mcp_server_config(*again, record)) return fail(AppError::conflict(std::string(kPluginChangedText)));
  }
  auto child = spawn_mcp_child(std::move(*command));
  if (!child) return fail(std::move(child.error()));
  // Assigning an empty lock releases the mutex; the transport start does not need it.
  plugin_lock = {};
  auto transport = StdioTransport::start(std::move(child->stdin_pipe()), std::move(child->stdout_pipe()), shared.guard,
                                         shared.peer);
  if (!transport) return fail(std::move(transport.error()));  // the child dies with its handle
  shared.stdio = std::move(*transport);
  // The child enters the slot last, once its pipes have gone to the transport. Until then the
  // local handle owns the process, and after this clean_up_failed_start and the session's
  // destructor find it in the slot.
  std::lock_guard lock(shared.child_slot.lock);
  shared.child_slot.child = std::move(*child);
  return profile;
}

// After a failed handshake: the child is killed and reaped; a failing reap is only logged.
void clean_up_failed_start(McpSessionShared& shared) {
  std::optional<platform::Child> child;
  {
    std::lock_guard lock(shared.child_slot.lock);
    child = std::move(shared.child_slot.child);
    // A moved-from optional still counts as holding a value, so without this reset the later
    // shutdown in the destructor would find an empty shell of a child in the slot.
    shared.child_slot.child.reset();
  }
  // The HTTP road never fills the slot, so there is nothing to kill.
  if (!child) return;
  // Kill and wait run outside the slot's lock, so a slow exit does not block others who need the
  // slot.
  child->request_kill();
  if (auto reaped = wait_mcp_child_exit(std::move(*child)); !reaped) {
    logging::log(logging::Level::Warn, kLogTarget, "could not reap MCP child after startup failure",
                 {{"cleanup", reaped.error().display()}});
  }
}

}  // namespace

RequestPermit::~RequestPermit() {
  // A permit that holds no gate has no slot to give back.
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex());
    gate_->busy = false;
  }
  // Every waiter is woken, not just one: a single wake-up could go to a waiter that leaves because
  // it was cancelled, and the free slot would go unnoticed by the rest.
  gate_->changed().notify_all();
}

// Transports are stopped before the child is reaped. A session has at most one of the two, hence
// the tests. A destructor cannot return an error, so a failing reap is logged.
McpSessionShared::~McpSessionShared() {
  if (stdio) stdio->shutdown();
  if (http) http->shutdown();
  if (auto stopped = shutdown_mcp_child(child_slot); !stopped) {
    logging::log(logging::Level::Warn, "velmora_lib::mcp::client", "could not reap MCP child at session end",
                 {{"cleanup", stopped.error().display()}});
  }
}

// Acts on the child slot alone; the explicit transport shutdowns are left to the destructor.
void close_mcp_session(McpSessionShared& shared) { terminate_child_job(shared.child_slot); }

Result<McpSession> mcp_client_session(const records::ServerConfig& confirmed, const McpSessionContext& context,
                                      std::string_view server_id, std::stop_token cancel) {
  auto stored = read_stored_record(context.registry, server_id);
  if (!stored) return fail(std::move(stored.error()));
  if (auto valid = records::validate_mcp_server_config(*stored); !valid) return fail(std::move(valid.error()));
  // Tested before the comparison, so a record that was both disabled and edited is reported as
  // disabled.
  if (!stored->enabled) return fail(AppError::denied(std::string(kDisabledText)));
  // From here on the stored record is used; the confirmed one serves only for this comparison.
  if (!records::eq_mcp_server_config(confirmed, *stored)) return fail(AppError::conflict(std::string(kChangedText)));
  if (cancel.stop_requested()) return fail(AppError::cancelled());

  auto shared = std::make_shared<McpSessionShared>();
  std::vector<std::string> secrets;
  auto profile = stored->transport == records::McpTransport::StreamableHttp
                     ? prepare_http_road(*shared, *stored, context, secrets)
                     : prepare_stdio_road(*shared, *stored, context, server_id, secrets, cancel);
  // No clean-up call is needed: dropping shared runs its destructor, which shuts down whatever had
  // been set up.
  if (!profile) return fail(std::move(profile.error()));

  if (auto handshake = run_handshake(*shared, *profile, cancel); !handshake) {
    clean_up_failed_start(*shared);
    return fail(std::move(handshake.error()));
  }
  // The handshake does not watch the guard, so a limit exceeded during it shows up here, even if
  // initialize itself succeeded.
  if (shared->guard->exceeded()) {
    clean_up_failed_start(*shared);
    return fail(mcp_transport_limit_error(*shared->guard));
  }
  return McpSession{std::move(*stored), context.registry, std::move(shared)};
}

Status ensure_mcp_session_open(const McpSession& session) {
  auto stored = read_stored_record(session.registry, session.config.id);
  if (!stored) {
    // If the record cannot be read, nothing shows that the session still matches it, so the
    // session is closed as though the record had changed.
    close_mcp_session(*session.shared);
    return fail(std::move(stored.error()));
  }
  if (stored->enabled && records::eq_mcp_server_config(*stored, session.config)) {
    // The record still matches but the connection is gone. Both tests are needed, because the peer
    // may have seen its transport end without the session having been closed.
    if (session.shared->closed() || session.shared->peer->stopped()) {
      return fail(AppError::conflict(std::string(kSessionClosedText)));
    }
    return {};
  }
  // Reached when the record was disabled or edited: the running session no longer reflects it, so
  // it is closed before the refusal.
  close_mcp_session(*session.shared);
  return fail(AppError::denied(std::string(kSessionChangedText)));
}

Result<RequestPermit> acquire_mcp_session_slot(const McpSession& session, std::stop_token cancel) {
  McpSessionShared& shared = *session.shared;
  RequestGate& gate = *shared.gate;
  // Passing through the mutex keeps the wake-up from slipping in between a waiter's tests and its
  // sleep, as in PendingReply::wake.
  auto wake = [&gate] {
    { std::lock_guard lock(gate.mutex()); }
    gate.changed().notify_all();
  };
  std::stop_callback on_guard(shared.guard->exceeded_token(), wake);
  std::stop_callback on_cancel(cancel, wake);
  std::stop_callback on_closed(shared.closed_token(), wake);
  // Must come after the callbacks: a token that is already stopped runs wake at once, and wake
  // takes this mutex. Being destroyed first, the lock is also free when their destructors wait for
  // a running wake.
  std::unique_lock lock(gate.mutex());
  while (true) {
    // Signals are tested before busy, so a cancelled caller never takes a free slot.
    if (shared.guard->exceeded()) return fail(mcp_transport_limit_error(*shared.guard));
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    // A conflict, because nothing was sent yet; once a request is under way, the same closing is
    // reported as Other with a text that warns of possible effects.
    if (shared.closed()) return fail(AppError::conflict(std::string(kSessionClosedWaitingText)));
    if (!gate.busy) {
      // Set under the gate's mutex, so two woken waiters cannot both take the slot. There is no
      // queue: whichever gets the mutex first wins.
      gate.busy = true;
      return RequestPermit(shared.gate);
    }
    gate.changed().wait(lock);
  }
}

// Catches a signal that fired after the reply had already ended the wait. The order matches
// wait_for_reply, so one situation gives the same error in both places.
Status check_mcp_session_after_request(const McpSessionShared& shared, std::stop_token cancel) {
  if (shared.guard->exceeded()) return fail(mcp_transport_limit_error(*shared.guard));
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  if (shared.closed()) return fail(AppError::other(std::string(kSessionClosedDuringRequestText)));
  return {};
}

// Unlike the destructor, this hands a failed shutdown back to the caller.
Status stop_mcp_session_child(const McpSession& session) { return shutdown_mcp_child(session.shared->child_slot); }

}  // namespace vlm::mcp
