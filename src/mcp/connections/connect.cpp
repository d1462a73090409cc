/*
 * Starts, registers and closes sessions with MCP servers, with one table entry per server id as
 * the shared state. A connect first checks the stored record and leaves a starting entry under the
 * table's lock, then does the handshake and tool listing with no lock held, and at last takes the
 * lock again to swap the entry for a ready one. Closing runs in two halves: the entry is taken out
 * under the lock, and the session is ended after its release, because that may wait for a child
 * process. Waiters sleep on the table's condition variable, so code that removes or replaces an
 * entry must notify it.
 */
#include "mcp/connections/connect.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "mcp/client/tools.hpp"
#include "mcp/connections/bridged_tool.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::mcp {
namespace {

// Must be called before the table's mutex is taken, as both connect phases do. A server without a
// plug-in slug yields an empty optional, so its connects do not queue behind plug-in work.
std::optional<std::unique_lock<std::mutex>> plugin_lock(const records::ServerConfig& config) {
  if (!config.plugin_slug) return std::nullopt;
  return storage_location::lock_global_state();
}

// The database lock lasts for this one select; the returned record is a snapshot that may be out
// of date as soon as the function returns.
Result<records::ServerConfig> read_stored(const db::ManagerDb& db, std::string_view id) {
  auto guard = db.lock();
  return mcp_servers::select_mcp_servers(guard.conn(), id);
}

// Whether the table's entry for `id` is the starting entry of the connect owning `cancel`.
bool is_own_starting_entry(const McpConnectionTable& table, const std::string& id,
                           const std::shared_ptr<std::stop_source>& cancel) {
  // The caller holds the table's mutex. The id alone does not prove ownership: the entry may have
  // been taken out and a newer connect may have placed its own under the same id. Each connect
  // makes its own stop source, so comparing the pointers tells them apart.
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return false;
  const auto* starting = std::get_if<StartingConnection>(&it->second);
  return starting != nullptr && starting->cancel == cancel;
}

// The maker platform's own MCP server, by its fixed address.
bool is_platform_server(const records::ServerConfig& config) {
  return records::server_url_matches(config, mcp_presets::kMarrowickMcpUrl);
}

// One agent tool per entry, in catalog order. On the maker platform's server the publishing tools
// are never offered and the attachment signing tool becomes the checked download tool; every other
// server's tools are bridged whatever their names.
std::vector<std::shared_ptr<const agent::AgentTool>> build_bridged_agent_tools(std::vector<BridgedToolEntry> entries,
                                                                               const McpConnections& mcp,
                                                                               const records::ServerConfig& config,
                                                                               const McpSession& session) {
  const bool platform = is_platform_server(config);
  std::vector<std::shared_ptr<const agent::AgentTool>> tools;
  tools.reserve(entries.size());
  for (auto& entry : entries) {
    if (platform &&
        (entry.remote_name == "publish_manager_plugin" || entry.remote_name == "publish_manager_plugin_release")) {
      continue;
    }
    if (platform && entry.remote_name == kWorkFileDownloadTool) {
      // Without the download services the signing tool is dropped, not bridged under its own name.
      // A platform listing of one publishing tool, the signing tool and one other tool thus gives
      // two agent tools with the services and one without.
      if (mcp.platform_downloads) {
        tools.push_back(std::make_shared<PlatformAttachmentDownloadTool>(config, session, std::move(entry.name),
                                                                         *mcp.platform_downloads));
      }
      continue;
    }
    tools.push_back(std::make_shared<BridgedMcpTool>(config, session, std::move(entry)));
  }
  return tools;
}

#ifdef VLM_TEST_BUILD
std::mutex& moment_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(ConnectMoment)>& moment_hook() {
  static std::function<void(ConnectMoment)> hook;
  return hook;
}
#endif

void reached(ConnectMoment moment) {
#ifdef VLM_TEST_BUILD
  std::function<void(ConnectMoment)> hook;
  {
    // The hook is copied under its lock and run after the release, so a hook that blocks or
    // installs another hook does not deadlock on this mutex.
    std::lock_guard lock(moment_hook_mutex());
    hook = moment_hook();
  }
  if (hook) hook(moment);
#else
  (void)moment;
#endif
}

// Ends a connection's session and waits for a stdio child to be reaped.
Status end_session(const McpSession& session) {
  close_mcp_session(*session.shared);
  return stop_mcp_session_child(session);
}

}  // namespace

bool session_ended(const McpSession& session) { return session.shared->closed() || session.shared->peer->stopped(); }

// One database guard spans the read, the comparison and the write, so the digest is stored against
// the same row that was compared. Zero changed rows is not a success: it is reported as Denied.
Status store_mcp_startup_digest(const db::ManagerDb& db, const records::ServerConfig& confirmed) {
  const auto digest = records::config_startup_digest(confirmed);
  auto guard = db.lock();
  auto stored = mcp_servers::select_mcp_servers(guard.conn(), confirmed.id);
  if (!stored) return fail(std::move(stored.error()));
  if (!records::eq_mcp_server_config(*stored, confirmed)) return fail(AppError::conflict(std::string(kConfigChangedText)));
  auto changed = mcp_servers::store_mcp_startup_digest(guard.conn(), confirmed.id, digest);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return fail(AppError::denied(std::string(mcp_servers::kPluginNotUsableText)));
  return {};
}

Result<ReadyConnection> connect_and_register_mcp_tools(const McpConnections& mcp, const records::ServerConfig& confirmed,
                                                       StartMode mode, const std::shared_ptr<std::stop_source>& cancel) {
  const std::stop_token token = cancel->get_token();
  // Steps 1 to 4: the session and its tools, or the error.
  std::optional<McpSession> session;
  Result<std::vector<std::shared_ptr<const agent::AgentTool>>> outcome =
      [&]() -> Result<std::vector<std::shared_ptr<const agent::AgentTool>>> {
    auto started = mcp_client_session(confirmed, mcp.context, confirmed.id, token);
    if (!started) return fail(std::move(started.error()));
    session = std::move(*started);
    auto listed = list_session_tools(*session, token);
    if (!listed) {
      // The session is moved out and the optional emptied before it is ended here, so step 6 does
      // not end it a second time. The listing's error is the one reported; the result of the
      // ending is dropped.
      McpSession ended = std::move(*session);
      session.reset();
      (void)end_session(ended);
      return fail(std::move(listed.error()));
    }
    return build_bridged_agent_tools(std::move(*listed), mcp, confirmed, *session);
  }();

  reached(ConnectMoment::Handshaken);
  // Step 5, under the plug-in lock and the table's lock.
  Result<ReadyConnection> result = [&]() -> Result<ReadyConnection> {
    // The plug-in lock comes before the table's lock, in the same order as in connect_mcp_server;
    // swapping them in one place could deadlock two connects.
    auto global = plugin_lock(confirmed);
    std::lock_guard lock(mcp.table->mutex);
    const bool own = is_own_starting_entry(*mcp.table, confirmed.id, cancel);
    // Removing the starting entry ahead of the checks below means that no failure return has to do
    // it. The mutex stays held until the ready entry is in, so a waiter woken by this notification
    // sees the final state, not the gap between.
    if (own) mcp.table->entries.erase(confirmed.id);
    mcp.table->changed.notify_all();
    // A shut table has had its entries taken at the program's end, this connect's among them,
    // which may not be cancelled yet: nothing is registered into it any more.
    if (token.stop_requested() || mcp.table->shut) return fail(AppError::cancelled());
    // Looked at after the cancellation, so a handshake that broke off because of a stop request is
    // reported as Cancelled and not with its transport error.
    if (!outcome) return fail(std::move(outcome.error()));
    // The session may have ended between the listing and this point, while no lock was held. From
    // here on the session optional has a value, since a successful outcome implies one.
    if (auto open = ensure_mcp_session_open(*session); !open) return fail(std::move(open.error()));
    if (mode == StartMode::Restore || mode == StartMode::Conversion) {
      // The same check ran before the handshake, but the locks were released since then and the
      // authorisation may have changed. It is repeated before any tool is registered.
      if (auto authorised = check_startup_authorisation(mcp.db(), confirmed); !authorised) {
        return fail(std::move(authorised.error()));
      }
    }
    // The names are gathered before registration because they serve twice: to undo it if the
    // digest cannot be stored, and in the ready entry, where closing reads them to unregister the
    // tools.
    std::vector<std::string> names;
    for (const auto& tool : *outcome) names.push_back(tool->definition().name);
    if (auto registered = agent::register_agent_tools(*mcp.tools, *outcome); !registered) {
      return fail(std::move(registered.error()));
    }
    // A user connect is the one mode that writes the digest. It comes after registration, so a
    // connect whose tools are refused leaves no digest behind; if the write fails, the tools just
    // registered are withdrawn.
    if (mode == StartMode::User) {
      if (auto stored = store_mcp_startup_digest(mcp.db(), confirmed); !stored) {
        agent::unregister_agent_tools(*mcp.tools, names);
        return fail(std::move(stored.error()));
      }
    }
    ReadyConnection ready{confirmed, std::move(names), *session};
    mcp.table->entries.insert_or_assign(confirmed.id, ready);
    mcp.table->changed.notify_all();
    return ready;
  }();

  // Step 6: a session the task still owns does not outlive a failure.
  if (!result && session) (void)end_session(*session);
  return result;
}

Result<ReadyConnection> connect_mcp_server(const McpConnections& mcp, const records::ServerConfig& expected, StartMode mode,
                                           bool acknowledged, std::stop_token parent) {
  // Serves as the cancel signal and as the identity of this connect in the table.
  auto cancel = std::make_shared<std::stop_source>();
  std::optional<std::stop_callback<std::function<void()>>> follow;
  if (mode == StartMode::Conversion && parent.stop_possible()) {
    // If the parent has already been stopped, the callback runs inside this call, which the next
    // check then catches. The callback stays registered until this function returns, so a later
    // stop of the parent also reaches the handshake.
    follow.emplace(parent, std::function<void()>([cancel] { cancel->request_stop(); }));
  }
  if (cancel->stop_requested()) return fail(AppError::cancelled());
  // A user connect replaces a connection whose session ended on its own.
  if (mode == StartMode::User) {
    // Called before any lock is taken, because it locks the table's mutex itself and may wait for
    // a child.
    if (auto ended = shutdown_mcp_client_if_closed(mcp, expected.id); !ended) return fail(std::move(ended.error()));
  }

  {
    auto global = plugin_lock(expected);
    std::unique_lock lock(mcp.table->mutex);
    if (mcp.table->shut) return fail(AppError::cancelled());
    auto it = mcp.table->entries.find(expected.id);
    if (it != mcp.table->entries.end()) {
      // Outside a conversion any entry for the id, starting or ready, is a conflict. A user
      // connect has already removed one whose session had ended.
      if (mode != StartMode::Conversion) return fail(AppError::conflict(std::string(kAlreadyConnectingText)));
      if (std::holds_alternative<StartingConnection>(it->second)) {
        // The connect being waited for needs the plug-in lock to finish its registration. Keeping
        // it here would deadlock, as the wait below gives up the table's mutex alone.
        if (global) global->unlock();
        const std::stop_token token = cancel->get_token();
        ++mcp.table->waiters;
        mcp.table->changed.notify_all();
        // Ends when the starting entry is gone or has become ready, or when the stop token fires.
        // The token is checked afterwards even if the entry is ready, so cancellation wins.
        mcp.table->changed.wait(lock, token, [&] {
          auto now = mcp.table->entries.find(expected.id);
          return now == mcp.table->entries.end() || !std::holds_alternative<StartingConnection>(now->second);
        });
        --mcp.table->waiters;
        if (token.stop_requested()) return fail(AppError::cancelled());
        // The mutex was released during the wait, so the old iterator may point to an erased
        // entry. No entry now means that the other connect failed or was closed; this one does not
        // start a connect in its place.
        it = mcp.table->entries.find(expected.id);
      }
      return ready_connection_for(it == mcp.table->entries.end() ? nullptr : &it->second, expected);
    }

    auto stored = read_stored(mcp.db(), expected.id);
    if (!stored) return fail(std::move(stored.error()));
    bool switch_on = false;
    // A user may connect a plug-in server that is still switched off, if the confirmed record has
    // it on. Only the local copy is changed here, so that it can match; the row itself is switched
    // on after the checks below pass, and a refused connect leaves it off.
    if (mode == StartMode::User && stored->plugin_slug && !stored->enabled && expected.enabled) {
      stored->enabled = true;
      switch_on = true;
    }
    if (!records::eq_mcp_server_config(*stored, expected)) {
      return fail(AppError::conflict(std::string(kConfigChangedText)));
    }
    Result<records::ServerConfig> checked = [&]() -> Result<records::ServerConfig> {
      switch (mode) {
        case StartMode::Restore:
        case StartMode::Conversion: return check_startup_authorisation(mcp.db(), expected);
        case StartMode::User: return confirm_connect_config(expected, acknowledged);
        // A local start passes no acknowledgement, whatever the caller gave.
        case StartMode::Local: return confirm_connect_config(expected, false);
      }
      return fail(AppError::invalid("start mode"));
    }();
    if (!checked) return fail(std::move(checked.error()));
    if (switch_on) {
      auto guard = mcp.db().lock();
      if (auto on = mcp_servers::set_mcp_server_enabled(guard.conn(), expected.id, true); !on) {
        return fail(std::move(on.error()));
      }
    }
    // The mutex has been held since the lookup found no entry, so two connects of one id cannot
    // both get here. Leaving this block releases the locks before the slow handshake.
    mcp.table->entries.emplace(
        expected.id, StartingConnection{expected, mode == StartMode::Restore || mode == StartMode::Conversion, cancel});
  }

  auto result = connect_and_register_mcp_tools(mcp, expected, mode, cancel);
  // A denial from the connection task reaches a conversion as Other with the same text; errors
  // returned earlier keep their kind.
  if (!result && mode == StartMode::Conversion && result.error().kind() == ErrorKind::Denied) {
    return fail(AppError::other(result.error().display()));
  }
  return result;
}

Status close_connection_entry(const McpConnections& mcp, ConnectionEntry entry) {
  if (auto* starting = std::get_if<StartingConnection>(&entry)) {
    // The connect sees its signal, registers nothing and ends its own session.
    starting->cancel->request_stop();
    return {};
  }
  auto& ready = std::get<ReadyConnection>(entry);
  // The tools leave the registry before the session ends, so the registry does not go on offering
  // tools of a closed session.
  agent::unregister_agent_tools(*mcp.tools, ready.tool_names);
  return end_session(ready.session);
}

// The caller holds the table's mutex and becomes the owner of the entry: it must pass it to
// close_connection_entry, or the session stays open with its tools registered.
std::optional<ConnectionEntry> take_connection_entry(const McpConnections& mcp, std::string_view id) {
  auto it = mcp.table->entries.find(std::string(id));
  if (it == mcp.table->entries.end()) return std::nullopt;
  ConnectionEntry entry = std::move(it->second);
  mcp.table->entries.erase(it);
  mcp.table->changed.notify_all();
  return entry;
}

Status close_mcp_connection(const McpConnections& mcp, std::string_view id) {
  std::optional<ConnectionEntry> taken;
  {
    std::lock_guard lock(mcp.table->mutex);
    taken = take_connection_entry(mcp, id);
  }
  if (!taken) return {};
  return close_connection_entry(mcp, std::move(*taken));
}

void close_all_mcp_connections(const McpConnections& mcp) {
  std::vector<std::pair<std::string, ConnectionEntry>> taken;
  {
    std::lock_guard lock(mcp.table->mutex);
    // Set in the same locked step that empties the table, so a connect arriving later finds it
    // shut and places no entry.
    mcp.table->shut = true;
    for (auto& [id, entry] : mcp.table->entries) taken.emplace_back(id, std::move(entry));
    mcp.table->entries.clear();
    mcp.table->changed.notify_all();
  }
  reached(ConnectMoment::EntriesTaken);
  std::vector<std::jthread> closes;
  closes.reserve(taken.size());
  for (auto& [id, entry] : taken) {
    // The threads refer to elements of the taken list, which is complete before the first one
    // starts and is not touched until all have been joined.
    closes.push_back(threads::start_jthread("mcp close", [&mcp, &id, &entry] {
      auto closed = run_guarded("mcp close", [&] { return close_connection_entry(mcp, std::move(entry)); });
      if (!closed) {
        logging::log(logging::Level::Warn, "velmora_lib::mcp_connections", "could not close MCP connection at exit",
                     {{"server_id", id}, {"error", closed.error().display()}});
      }
    }));
  }
  closes.clear();  // joins every close
}

#ifdef VLM_TEST_BUILD
void set_connect_moment_hook_for_testing(std::function<void(ConnectMoment)> hook) {
  std::lock_guard lock(moment_hook_mutex());
  moment_hook() = std::move(hook);
}
#endif

Result<bool> shutdown_mcp_client_if_closed(const McpConnections& mcp, std::string_view id) {
  std::optional<ReadyConnection> ended;
  {
    std::lock_guard lock(mcp.table->mutex);
    auto it = mcp.table->entries.find(std::string(id));
    if (it == mcp.table->entries.end()) return false;
    auto* ready = std::get_if<ReadyConnection>(&it->second);
    if (ready == nullptr || !session_ended(ready->session)) return false;
    ended = std::move(*ready);
    mcp.table->entries.erase(it);
    mcp.table->changed.notify_all();
    // Unregistered under the table's lock, which a new connect also needs for registration. It
    // therefore cannot register the same names before the old ones are gone.
    agent::unregister_agent_tools(*mcp.tools, ended->tool_names);
  }
  if (auto stopped = stop_mcp_session_child(ended->session); !stopped) return fail(std::move(stopped.error()));
  return true;
}

void restore_mcp_connections(const McpConnections& mcp, const std::function<void()>& progress) {
  constexpr std::string_view kLogTarget = "velmora_lib::mcp_connections";
  auto ids = [&] {
    auto guard = mcp.db().lock();
    return mcp_servers::list_startup_mcp_servers(guard.conn(), kLocalServerId);
  }();
  if (!ids) {
    logging::log(logging::Level::Warn, kLogTarget, "could not read MCP startup preferences",
                 {{"error", ids.error().display()}});
    return;
  }
  std::mutex mutex;
  std::condition_variable slot_free;
  std::size_t running = 0;
  std::vector<std::jthread> connects;
  for (const std::string& id : *ids) {
    {
      std::unique_lock lock(mutex);
      // The slot is counted before its thread starts, so the limit holds even if threads are slow
      // to begin. With six ids, four start at once and the fifth waits until running falls from 4
      // to 3.
      slot_free.wait(lock, [&] { return running < kMaxConcurrentRestores; });
      ++running;
    }
    // The id is copied because each thread needs its own; the mutex, condition variable and
    // counter are shared by reference and outlive the threads, which are joined below.
    connects.push_back(threads::start_jthread("mcp restore", [&, id] {
      // A restore that ends abnormally is logged like a failed one; the slot is given back either way.
      auto restored = run_guarded("mcp restore", [&]() -> Result<ReadyConnection> {
        // Read again when the thread runs, as the row may have changed or gone since the ids were
        // listed.
        auto stored = read_stored(mcp.db(), id);
        if (!stored) return fail(std::move(stored.error()));
        return connect_mcp_server(mcp, *stored, StartMode::Restore, false);
      });
      // A connect that ended with the program's end failed at nothing: it is not logged, as a
      // kill there would log nothing.
      if (!restored && !util::program_stopping()) {
        logging::log(logging::Level::Warn, kLogTarget, "could not restore MCP connection",
                     {{"server_id", id}, {"error", restored.error().display()}});
      }
      // Called without the mutex, on the restoring thread, so up to four calls can overlap and the
      // callback must allow for that. The slot is freed after it returns.
      if (progress) progress();
      std::lock_guard lock(mutex);
      --running;
      slot_free.notify_one();
    }));
  }
  connects.clear();  // joins every connect
}

}  // namespace vlm::mcp
