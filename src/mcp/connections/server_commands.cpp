/*
 * Changes server rows and keeps the live connections in step with them. The editing, removing and
 * disconnecting commands go through close_after_server_change, which makes the row's change and
 * takes out the table entry under one hold of the table's lock, then closes the connection without
 * it. The local server's id is turned away from the user's commands and handled by separate
 * functions that share the same path. Connecting is passed on to connect_mcp_server, and callers
 * get back plain summaries, not sessions.
 */
#include "mcp/connections/server_commands.hpp"

#include <optional>
#include <utility>

#include "core/logging/logging.hpp"

#include "storage/mcp_servers/record_ops.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "storage/settings/local_mcp_startup.hpp"

namespace vlm::mcp {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::mcp_connections";

// Starting and ready entries both carry their config, so one visitor covers the two phases.
bool is_plugin_connection(const ConnectionEntry& entry) {
  return std::visit([](const auto& phase) { return phase.config.plugin_slug.has_value(); }, entry);
}

// The row's change as a ServerChange that always counts as changed.
ServerChange always_changed(std::function<Status()> change) {
  // The commands below capture their arguments by reference. That holds because
  // close_after_server_change runs the change before it returns and does not keep it.
  return [change = std::move(change)]() -> Result<bool> {
    if (auto ok = change(); !ok) return fail(std::move(ok.error()));
    return true;
  };
}

}  // namespace

McpConnectionSummary connection_summary(const ReadyConnection& ready) {
  return McpConnectionSummary{ready.config.id, ready.tool_names};
}

Status refuse_local_server_id(std::string_view id) {
  if (id == kLocalServerId) return fail(AppError::denied(std::string(kLocalServerControlsText)));
  return {};
}

Status close_after_server_change(const McpConnections& mcp, std::string_view id, const ServerChange& change) {
  std::optional<ConnectionEntry> taken;
  Result<bool> changed = false;
  {
    std::lock_guard lock(mcp.table->mutex);
    // The change runs under the table's mutex, so no connect can check the old row or register its
    // tools between the change and the removal of the entry. It must not take that mutex itself,
    // which is not recursive.
    changed = change();
    if (changed && !*changed) return {};
    // Example: a change that fails with NotFound while a connection is live still closes it, and
    // NotFound is returned. A Denied keeps the connection if its entry belongs to a plug-in; with
    // any other entry it is closed as well.
    if (!changed && changed.error().kind() == ErrorKind::Denied) {
      auto it = mcp.table->entries.find(std::string(id));
      if (it != mcp.table->entries.end() && is_plugin_connection(it->second)) return fail(std::move(changed.error()));
    }
    taken = take_connection_entry(mcp, id);
  }
  Status closed = taken ? close_connection_entry(mcp, std::move(*taken)) : Status{};
  if (!changed) return fail(std::move(changed.error()));
  return closed;
}

Status update_mcp_server(const McpConnections& mcp, const records::ServerConfig& config) {
  if (auto ok = refuse_local_server_id(config.id); !ok) return ok;
  if (config.plugin_slug) return fail(AppError::denied(std::string(kPluginRecordEditText)));
  // Passed on without always_changed, because the store's own true or false decides whether the
  // live connection is closed.
  return close_after_server_change(mcp, config.id, [&] { return mcp_servers::update_mcp_server_record(mcp.db(), config); });
}

Status remove_mcp_server(const McpConnections& mcp, std::string_view id) {
  if (auto ok = refuse_local_server_id(id); !ok) return ok;
  return close_after_server_change(mcp, id, always_changed([&]() -> Status {
                                     // The guard ends with the lambda, so the database is free
                                     // again before the connection is closed.
                                     auto guard = mcp.db().lock();
                                     return mcp_servers::delete_mcp_server_record(guard.conn(), id);
                                   }));
}

Status disconnect_user_mcp_server(const McpConnections& mcp, std::string_view id) {
  if (auto ok = refuse_local_server_id(id); !ok) return ok;
  return close_after_server_change(mcp, id,
                                   always_changed([&] { return mcp_servers::clear_mcp_startup_digest(mcp.db(), id); }));
}

Result<McpConnectionSummary> connect_user_mcp_server(const McpConnections& mcp, const records::ServerConfig& expected,
                                                     bool accepts_unsandboxed_stdio) {
  if (auto ok = refuse_local_server_id(expected.id); !ok) return fail(std::move(ok.error()));
  auto ready = connect_mcp_server(mcp, expected, StartMode::User, accepts_unsandboxed_stdio);
  if (!ready) return fail(std::move(ready.error()));
  return connection_summary(*ready);
}

std::vector<McpConnectionSummary> live_mcp_connections(const McpConnections& mcp) {
  std::vector<McpConnectionSummary> live;
  std::lock_guard lock(mcp.table->mutex);
  for (const auto& [id, entry] : mcp.table->entries) {
    const auto* ready = std::get_if<ReadyConnection>(&entry);
    // A session that ended on its own keeps its entry until the user reconnects, but is not live.
    if (ready == nullptr || session_ended(ready->session)) continue;
    // The names are copied while the table is locked, so the list stays valid when entries change
    // afterwards.
    live.push_back(connection_summary(*ready));
  }
  return live;
}

void close_plugin_mcp_connections(const McpConnections& mcp, std::string_view slug) {
  std::vector<std::pair<std::string, ConnectionEntry>> taken;
  {
    std::lock_guard lock(mcp.table->mutex);
    // The ids are collected first because taking an entry erases it from the map being walked. The
    // mutex is held across both loops, so each collected id still has its entry and the optional
    // can be dereferenced.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : mcp.table->entries) {
      // An entry without a plug-in has an empty slug, which compares unequal to any text, even an
      // empty one.
      if (std::visit([&](const auto& phase) { return phase.config.plugin_slug == slug; }, entry)) ids.push_back(id);
    }
    for (const std::string& id : ids) taken.emplace_back(id, *take_connection_entry(mcp, id));
  }
  for (auto& [id, entry] : taken) {
    // Closed one after another on the calling thread; a failure is logged and the loop goes on
    // with the rest.
    if (auto closed = close_connection_entry(mcp, std::move(entry)); !closed) {
      logging::log(logging::Level::Warn, kLogTarget, "could not close MCP connection",
                   {{"server", id}, {"error", closed.error().display()}});
    }
  }
}

Status disconnect_mcp_server(const McpConnections& mcp) {
  // Skips refuse_local_server_id, since this is the local server's own way to stop its connection.
  return close_after_server_change(mcp, kLocalServerId, always_changed([&]() -> Status {
                                     auto guard = mcp.db().lock();
                                     auto deleted = mcp_servers::delete_mcp_server_record(guard.conn(), kLocalServerId);
                                     // A missing row counts as done, so stopping twice succeeds,
                                     // and an entry that is still in the table is closed all the
                                     // same.
                                     if (!deleted && deleted.error().kind() == ErrorKind::NotFound) return {};
                                     return deleted;
                                   }));
}

Status remove_local_mcp_connection(const McpConnections& mcp) {
  if (auto ok = disconnect_mcp_server(mcp); !ok) {
    return fail(AppError::other("无法清理本地 MCP 的 Agent 连接（" + ok.error().display() + "）"));
  }
  return {};
}

Status set_local_mcp_startup_requested(const db::ManagerDb& db) {
  if (auto saved = settings::set_local_mcp_startup_preference(db); !saved) {
    return fail(AppError::other("无法保存本地 MCP 启动偏好（" + saved.error().display() + "）"));
  }
  return {};
}

}  // namespace vlm::mcp
