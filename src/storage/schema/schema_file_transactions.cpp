// File transactions with their entries and journal, the trash and snapshots.
#include "storage/schema/schema.hpp"

namespace vlm::schema {

const std::string_view kFileTransactionsTrashSnapshots = R"sql(
CREATE TABLE IF NOT EXISTS file_transactions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  game_id TEXT,
  conversation_id TEXT,
  summary TEXT NOT NULL DEFAULT '',
  plan_json TEXT NOT NULL,
  journal_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  finished_at TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS desktop_archive_imports (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id) ON DELETE CASCADE,
  artifact_id TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS file_transaction_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transaction_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  op TEXT NOT NULL,
  src TEXT,
  dst TEXT NOT NULL,
  backup_path TEXT,
  result TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  FOREIGN KEY (transaction_id) REFERENCES file_transactions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ftx_entries ON file_transaction_entries(transaction_id, seq);

CREATE TABLE IF NOT EXISTS file_transaction_journal (
  transaction_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  entry_json TEXT NOT NULL,
  PRIMARY KEY (transaction_id, seq),
  FOREIGN KEY (transaction_id) REFERENCES file_transactions(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS trash_items (
  id TEXT PRIMARY KEY,
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  is_dir INTEGER NOT NULL DEFAULT 0,
  game_id TEXT,
  transaction_id TEXT,
  label TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  restored_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_trash_created ON trash_items(created_at DESC);

CREATE TABLE IF NOT EXISTS trash_restore_links (
  item_id TEXT NOT NULL,
  transaction_id TEXT NOT NULL,
  PRIMARY KEY (item_id, transaction_id)
);

CREATE TABLE IF NOT EXISTS trash_purges (
  item_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  confirmed_at TEXT NOT NULL,
  finished_at TEXT
);

CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  label TEXT NOT NULL,
  root_path TEXT NOT NULL,
  path TEXT NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_snapshots_game ON snapshots(game_id, created_at DESC);

CREATE TABLE IF NOT EXISTS snapshot_transactions (
  snapshot_id TEXT PRIMARY KEY,
  transaction_id TEXT NOT NULL
);
)sql";

// The few transactions that a crash or a failed rollback left unfinished: every plan and apply
// asks whether there is one, and the answer must not cost a walk over every transaction ever made.
// An uninstall's trash items: an uninstalled install's status asks whether they came back.
const std::string_view kTransactionLookupIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_file_transactions_unfinished ON file_transactions(status)
  WHERE status IN ('applying','rolling_back','recovery_failed');
CREATE INDEX IF NOT EXISTS idx_trash_items_transaction ON trash_items(transaction_id);
)sql";

}  // namespace vlm::schema
