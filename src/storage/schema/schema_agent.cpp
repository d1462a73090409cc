// MCP servers, conversations and messages, tool calls, approvals, settings, secret references,
// agent turns and their events.
#include "storage/schema/schema.hpp"

namespace vlm::schema {

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to this text
// reaches new databases only; an older one gets it from a versioned step. Messages go with their
// conversation through the cascade, but tool_calls, approvals, agent_turns and agent_events
// declare no foreign key, so deleting a conversation does not clear them. In the check on
// workspace_game_ids_json the CASE tests json_valid first, because json_type raises an error on
// malformed text: '[]' passes, '{}' and broken text fail the constraint. AUTOINCREMENT keeps
// agent_events from reusing a seq after deletions, so later events sort last.
const std::string_view kMcpConversationsAgent = R"sql(
CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  transport TEXT NOT NULL,
  command TEXT,
  args_json TEXT NOT NULL DEFAULT '[]',
  url TEXT,
  credential_url TEXT,
  env_json TEXT NOT NULL DEFAULT '{}',
  secret_ref TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  builtin INTEGER NOT NULL DEFAULT 0,
  plugin_slug TEXT REFERENCES plugins(slug) ON DELETE CASCADE,
  startup_digest BLOB,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '新对话',
  category TEXT CHECK (category IN ('install', 'uninstall', 'remove', 'adapter')),
  auto_title_pending INTEGER NOT NULL DEFAULT 0,
  game_id TEXT,
  workspace_game_ids_json TEXT CHECK (
    workspace_game_ids_json IS NULL
    OR CASE WHEN json_valid(workspace_game_ids_json)
            THEN json_type(workspace_game_ids_json) = 'array' ELSE 0 END),
  task_summary TEXT,
  context_summary_through_message_id TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conv_updated ON conversations(archived, updated_at DESC);

CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  reasoning TEXT,
  attachments_json TEXT,
  origin_json TEXT,
  tool_calls_json TEXT,
  tool_call_id TEXT,
  name TEXT,
  token_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, created_at);

CREATE TABLE IF NOT EXISTS tool_calls (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  message_id TEXT,
  name TEXT NOT NULL,
  arguments_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  approval_status TEXT NOT NULL DEFAULT 'none',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_conv ON tool_calls(conversation_id, started_at);

CREATE TABLE IF NOT EXISTS approvals (
  id TEXT PRIMARY KEY,
  conversation_id TEXT,
  tool_call_id TEXT,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL,
  resolved_at TEXT
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS secrets_ref (
  key TEXT PRIMARY KEY,
  service TEXT NOT NULL,
  account TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_turns (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS agent_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  turn_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_events_conv ON agent_events(conversation_id, seq);
)sql";

// This index stands apart from the table's own text because it names plugin_slug: on a database
// whose mcp_servers came before that column, the CREATE TABLE above changes nothing and this
// statement would fail until the column has been added. The condition keeps servers without a
// plug-in out of the index, and a lookup by equality on plugin_slug can still use it, since an
// equal value is never null. The index is not unique, so one plug-in may own several servers.
const std::string_view kMcpServersPluginSlugIndex = R"sql(
CREATE INDEX IF NOT EXISTS mcp_servers_plugin_slug ON mcp_servers(plugin_slug) WHERE plugin_slug IS NOT NULL;
)sql";

// The summary of a conversation covers its history up to the checkpoint message. Changing or
// deleting a message at or before the checkpoint makes that summary wrong, so both are dropped;
// a change after the checkpoint leaves them alone. "IS NOT" counts a change from or to null.
const std::string_view kMessageCheckpointIndexesAndTriggers = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_conv_rowid ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_conv_users ON messages(conversation_id) WHERE role = 'user';

CREATE TRIGGER IF NOT EXISTS invalidate_context_checkpoint_on_message_update
AFTER UPDATE OF role, content, tool_calls_json, tool_call_id ON messages
WHEN OLD.role IS NOT NEW.role
  OR OLD.content IS NOT NEW.content
  OR OLD.tool_calls_json IS NOT NEW.tool_calls_json
  OR OLD.tool_call_id IS NOT NEW.tool_call_id
BEGIN
  UPDATE conversations
  SET task_summary = NULL, context_summary_through_message_id = NULL
  WHERE id = NEW.conversation_id
    AND EXISTS (
      SELECT 1 FROM messages AS checkpoint
      WHERE checkpoint.id = conversations.context_summary_through_message_id
        AND checkpoint.conversation_id = conversations.id
        AND checkpoint.rowid >= NEW.rowid);
END;

CREATE TRIGGER IF NOT EXISTS invalidate_context_checkpoint_on_message_delete
BEFORE DELETE ON messages
BEGIN
  UPDATE conversations
  SET task_summary = NULL, context_summary_through_message_id = NULL
  WHERE id = OLD.conversation_id
    AND EXISTS (
      SELECT 1 FROM messages AS checkpoint
      WHERE checkpoint.id = conversations.context_summary_through_message_id
        AND checkpoint.conversation_id = conversations.id
        AND checkpoint.rowid >= OLD.rowid);
END;
)sql";

}  // namespace vlm::schema
