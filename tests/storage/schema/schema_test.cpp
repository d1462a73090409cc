// A new manager.db holds exactly the schema that every other subsystem relies on: the lists below
// are written from the schema's description, not from the statements that create it.
#include <gtest/gtest.h>

#include "storage/db/manager_db.hpp"
#include "storage/schema/migrate.hpp"
#include "storage/schema/schema_support.hpp"
#include "storage/schema/open.hpp"

namespace vlm::schema {
namespace {

using db::ManagerDb;
using test::foreign_keys;
using test::schema_objects;
using test::table_columns;
using vlm::testing::ScopedEnv;
using vlm::testing::TempDir;

// Each string has the form that schema_objects builds: type, name, and the table the object
// belongs to. A table or view belongs to itself, as in "table games on games", while an index or
// trigger names its table, as in "index idx_mods_game on mods". Indexes that SQLite creates by
// itself for PRIMARY KEY or UNIQUE constraints have names starting with sqlite_ and are filtered
// out, so they don't appear here. The string holds no SQL, so the columns of an index and the body
// of a trigger or view are outside this list. The grouping is for the reader; a set has no order.
const std::set<std::string> kExpectedObjects = {
    // games, library and installs
    "table games on games",
    "table mod_sources on mod_sources",
    "table mods on mods",
    "index idx_mods_source on mods",
    "index idx_mods_game on mods",
    "table download_artifacts on download_artifacts",
    "table mod_library_categories on mod_library_categories",
    "table mod_library_entries on mod_library_entries",
    "index idx_mod_library_game on mod_library_entries",
    "index idx_mod_library_game_name on mod_library_entries",
    "table installs on installs",
    "index idx_installs_game on installs",
    "index idx_installs_game_status on installs",
    "index idx_installs_library_entry on installs",
    "index idx_installs_source_mod on installs",
    "index idx_installs_artifact_sha256 on installs",
    "index idx_installs_download_origin on installs",
    "index idx_installs_legacy_nexus_origin on installs",
    "index idx_installs_unreadable_metadata on installs",
    "table install_path_keys on install_path_keys",
    "index idx_install_path_keys_key on install_path_keys",
    "index idx_install_path_keys_install on install_path_keys",
    "trigger install_path_keys_on_insert on installs",
    "trigger install_path_keys_on_update on installs",
    "trigger install_path_keys_on_delete on installs",
    "table mod_tags on mod_tags",
    "table install_organizations on install_organizations",
    "table mod_organization_jobs on mod_organization_jobs",
    "index idx_mod_organization_jobs_ready on mod_organization_jobs",
    "table install_mod_tags on install_mod_tags",
    "index idx_install_mod_tags_tag on install_mod_tags",
    "table install_missing_removals on install_missing_removals",
    "table removed_mod_items on removed_mod_items",
    "table install_transactions on install_transactions",
    "table install_replacements on install_replacements",
    "index idx_install_replacements_previous on install_replacements",
    "table game_user_roots on game_user_roots",
    "table game_identity_searches on game_identity_searches",
    "index idx_game_identity_cache on game_identity_searches",
    // file transactions, trash and snapshots
    "table file_transactions on file_transactions",
    "index idx_file_transactions_unfinished on file_transactions",
    "table desktop_archive_imports on desktop_archive_imports",
    "table file_transaction_entries on file_transaction_entries",
    "index idx_ftx_entries on file_transaction_entries",
    "table file_transaction_journal on file_transaction_journal",
    "table trash_items on trash_items",
    "index idx_trash_created on trash_items",
    "index idx_trash_items_transaction on trash_items",
    "table trash_restore_links on trash_restore_links",
    "table trash_purges on trash_purges",
    "table snapshots on snapshots",
    "index idx_snapshots_game on snapshots",
    "table snapshot_transactions on snapshot_transactions",
    // plug-ins, skills, drafts and publications
    "table plugins on plugins",
    "table skills on skills",
    "table plugin_drafts on plugin_drafts",
    "table agent_plugin_drafts on agent_plugin_drafts",
    "table plugin_draft_deletions on plugin_draft_deletions",
    "index idx_plugin_draft_deletions_draft on plugin_draft_deletions",
    "view unavailable_plugin_drafts on unavailable_plugin_drafts",
    "table catalog_plugin_origins on catalog_plugin_origins",
    "table plugin_deployments on plugin_deployments",
    "table plugin_removals on plugin_removals",
    "index idx_plugin_removals_slug on plugin_removals",
    "view active_plugin_deployments on active_plugin_deployments",
    "table skills_deployments on skills_deployments",
    "index idx_skills_deployments_name on skills_deployments",
    "table system_skill_preferences on system_skill_preferences",
    "table plugin_publications on plugin_publications",
    "table plugin_publication_events on plugin_publication_events",
    "index plugin_publication_events_publication on plugin_publication_events",
    "table manager_publications on manager_publications",
    "index manager_publications_digest on manager_publications",
    "index manager_publications_slug on manager_publications",
    // MCP servers, conversations, agent, settings and secret references
    "table mcp_servers on mcp_servers",
    "index mcp_servers_plugin_slug on mcp_servers",
    "table conversations on conversations",
    "index idx_conv_updated on conversations",
    "table messages on messages",
    "index idx_messages_conv on messages",
    "index idx_messages_conv_rowid on messages",
    "index idx_messages_conv_users on messages",
    "trigger invalidate_context_checkpoint_on_message_update on messages",
    "trigger invalidate_context_checkpoint_on_message_delete on messages",
    "table tool_calls on tool_calls",
    "index idx_tool_calls_conv on tool_calls",
    "table approvals on approvals",
    "table settings on settings",
    "table secrets_ref on secrets_ref",
    "table agent_turns on agent_turns",
    "table agent_events on agent_events",
    "index idx_agent_events_conv on agent_events",
};

// Column order of a new database: the order of the schema's tables.
const std::map<std::string, std::vector<std::string>> kExpectedColumns = {
    {"games",
     {"id TEXT pk1", "name TEXT nn", "slug TEXT nn", "root_path TEXT nn", "platform TEXT nn ='unknown'", "adapter_slug TEXT",
      "adapter_version TEXT", "confidence REAL nn =0", "cover_path TEXT", "steam_app_id TEXT", "last_scanned_at TEXT",
      "installed_mod_count INTEGER nn =0", "enabled_mod_count INTEGER nn =0", "metadata_json TEXT nn ='{}'",
      "created_at TEXT nn", "updated_at TEXT nn"}},
    {"mod_sources",
     {"id TEXT pk1", "name TEXT nn", "kind TEXT nn", "enabled INTEGER nn =1", "has_secret INTEGER nn =0",
      "config_json TEXT nn ='{}'", "sort_order INTEGER nn =0"}},
    {"mods",
     {"id TEXT pk1", "source_id TEXT nn", "source_mod_id TEXT nn", "game_id TEXT", "name TEXT nn", "summary TEXT",
      "author TEXT", "version TEXT", "download_url TEXT", "homepage_url TEXT", "icon_url TEXT", "file_size INTEGER",
      "sha256 TEXT", "tags_json TEXT nn ='[]'", "metadata_json TEXT nn ='{}'", "created_at TEXT nn"}},
    {"download_artifacts",
     {"id TEXT pk1", "path TEXT nn", "filename TEXT nn", "artifact_json TEXT nn", "source_id TEXT nn", "project_id TEXT nn",
      "version_id TEXT nn", "name TEXT nn", "version TEXT nn", "created_at TEXT nn"}},
    {"mod_library_categories", {"key TEXT pk1", "directory TEXT nn"}},
    {"mod_library_entries",
     {"id TEXT pk1",
      "category_key TEXT nn",
      "game_name TEXT nn",
      "game_name_key TEXT nn",
      "game_id TEXT",
      "name TEXT nn",
      "filename TEXT nn",
      "archive_relative_path TEXT nn",
      "payload_relative_path TEXT nn",
      "size INTEGER nn",
      "sha256 TEXT nn",
      "sha512 TEXT",
      "source_id TEXT nn",
      "project_id TEXT",
      "version_id TEXT",
      "version TEXT nn",
      "integrity_verified INTEGER nn",
      "project_page TEXT",
      "author_hint TEXT",
      "created_at TEXT nn",
      "state TEXT nn"}},
    {"installs",
     {"id TEXT pk1", "game_id TEXT nn", "mod_id TEXT", "name TEXT nn", "version TEXT", "source TEXT nn ='local'",
      "status TEXT nn ='enabled'", "install_root TEXT", "files_json TEXT nn ='[]'", "load_order INTEGER",
      "dependencies_json TEXT nn ='[]'", "metadata_json TEXT nn ='{}'", "installed_at TEXT nn", "updated_at TEXT nn"}},
    {"mod_tags", {"id TEXT pk1", "game_id TEXT nn", "name TEXT nn", "name_key TEXT nn", "color TEXT nn"}},
    {"install_organizations", {"install_id TEXT pk1", "display_name TEXT", "tags_edited INTEGER nn =0"}},
    {"mod_organization_jobs",
     {"install_id TEXT pk1", "locale TEXT nn", "status TEXT nn ='pending'", "attempts INTEGER nn =0",
      "ready_at INTEGER nn =0"}},
    {"install_mod_tags", {"install_id TEXT nn pk1", "tag_id TEXT nn pk2"}},
    {"install_path_keys", {"install_id TEXT nn", "path_key TEXT"}},
    {"install_missing_removals", {"install_id TEXT pk1", "removed_at TEXT nn"}},
    {"removed_mod_items", {"game_id TEXT nn pk1", "kind TEXT nn pk2", "item_id TEXT nn pk3"}},
    {"install_transactions",
     {"install_id TEXT nn pk1", "transaction_id TEXT nn pk2", "action TEXT nn", "created_at TEXT nn"}},
    {"install_replacements", {"transaction_id TEXT pk1", "replaced_install_id TEXT nn", "replacement_install_id TEXT nn"}},
    {"game_user_roots", {"game_id TEXT nn pk1", "root_id TEXT nn pk2", "path TEXT nn", "created_at TEXT nn"}},
    {"game_identity_searches",
     {"id TEXT pk1", "root_path TEXT nn", "fingerprint TEXT nn", "query TEXT nn", "evidence_json TEXT nn",
      "created_at TEXT nn", "invalidated INTEGER nn =0"}},
    {"file_transactions",
     {"id TEXT pk1", "kind TEXT nn", "status TEXT nn", "game_id TEXT", "conversation_id TEXT", "summary TEXT nn =''",
      "plan_json TEXT nn", "journal_json TEXT nn ='[]'", "created_at TEXT nn", "finished_at TEXT", "error TEXT"}},
    {"desktop_archive_imports",
     {"transaction_id TEXT pk1", "artifact_id TEXT nn", "filename TEXT nn", "size INTEGER nn", "sha256 TEXT nn"}},
    {"file_transaction_entries",
     {"id INTEGER pk1", "transaction_id TEXT nn", "seq INTEGER nn", "op TEXT nn", "src TEXT", "dst TEXT nn",
      "backup_path TEXT", "result TEXT nn ='pending'", "error TEXT"}},
    {"file_transaction_journal", {"transaction_id TEXT nn pk1", "seq INTEGER nn pk2", "entry_json TEXT nn"}},
    {"trash_items",
     {"id TEXT pk1", "original_path TEXT nn", "trash_path TEXT nn", "size INTEGER nn =0", "is_dir INTEGER nn =0",
      "game_id TEXT", "transaction_id TEXT", "label TEXT nn =''", "reason TEXT nn =''", "created_at TEXT nn",
      "restored_at TEXT"}},
    {"trash_restore_links", {"item_id TEXT nn pk1", "transaction_id TEXT nn pk2"}},
    {"trash_purges", {"item_id TEXT pk1", "status TEXT nn", "confirmed_at TEXT nn", "finished_at TEXT"}},
    {"snapshots",
     {"id TEXT pk1", "game_id TEXT nn", "label TEXT nn", "root_path TEXT nn", "path TEXT nn", "file_count INTEGER nn =0",
      "total_size INTEGER nn =0", "kind TEXT nn ='manual'", "created_at TEXT nn"}},
    {"snapshot_transactions", {"snapshot_id TEXT pk1", "transaction_id TEXT nn"}},
    {"plugins",
     {"slug TEXT pk1", "name TEXT nn", "game_name TEXT nn", "version TEXT nn", "description TEXT nn =''", "source TEXT nn",
      "enabled INTEGER nn =1", "validated INTEGER nn =1", "install_path TEXT nn", "adapter_json TEXT nn",
      "created_at TEXT nn", "updated_at TEXT nn", "package_updated_at TEXT"}},
    {"skills",
     {"name TEXT pk1", "description TEXT nn", "location TEXT nn", "source TEXT nn", "enabled INTEGER nn =1",
      "created_at TEXT nn"}},
    {"plugin_drafts", {"id TEXT pk1", "slug TEXT nn", "path TEXT nn", "write_transaction_id TEXT nn", "created_at TEXT nn"}},
    {"agent_plugin_drafts", {"draft_id TEXT pk1"}},
    {"plugin_draft_deletions", {"draft_id TEXT nn", "transaction_id TEXT pk1", "trash_item_id TEXT nn"}},
    {"catalog_plugin_origins",
     {"transaction_id TEXT pk1", "plugin_id TEXT nn", "adapter_sha256 TEXT nn", "skill_sha256 TEXT nn"}},
    {"plugin_deployments",
     {"transaction_id TEXT pk1", "slug TEXT nn", "package_json TEXT nn", "install_path TEXT nn", "created_at TEXT nn"}},
    {"plugin_removals",
     {"sequence INTEGER pk1", "transaction_id TEXT nn", "slug TEXT nn", "last_deployment_id TEXT", "package_json TEXT nn",
      "package_updated_at TEXT", "removed INTEGER nn =0"}},
    {"skills_deployments",
     {"transaction_id TEXT pk1", "name TEXT nn", "record_json TEXT nn", "install_path TEXT nn",
      "desired_enabled INTEGER nn =1", "created_at TEXT nn"}},
    {"system_skill_preferences", {"name TEXT pk1", "enabled INTEGER nn"}},
    {"plugin_publications",
     {"id TEXT pk1", "preview_json TEXT nn", "digest TEXT nn", "approved_digest TEXT", "state TEXT nn", "phase TEXT nn",
      "last_step TEXT", "file_id INTEGER", "work_id INTEGER", "created_at TEXT nn", "updated_at TEXT nn"}},
    {"plugin_publication_events",
     {"id INTEGER pk1", "publication_id TEXT nn", "state TEXT nn", "phase TEXT nn", "last_step TEXT", "file_id INTEGER",
      "work_id INTEGER", "created_at TEXT nn"}},
    {"manager_publications",
     {"id TEXT pk1", "preview_json TEXT nn", "digest TEXT nn", "slug TEXT nn", "version TEXT nn", "target_plugin_id INTEGER",
      "approved_digest TEXT", "remote_json TEXT", "state TEXT nn", "created_at TEXT nn", "updated_at TEXT nn"}},
    {"mcp_servers",
     {"id TEXT pk1", "name TEXT nn", "description TEXT", "transport TEXT nn", "command TEXT", "args_json TEXT nn ='[]'",
      "url TEXT", "credential_url TEXT", "env_json TEXT nn ='{}'", "secret_ref TEXT", "enabled INTEGER nn =1",
      "builtin INTEGER nn =0", "plugin_slug TEXT", "startup_digest BLOB", "created_at TEXT nn"}},
    {"conversations",
     {"id TEXT pk1", "title TEXT nn ='新对话'", "category TEXT", "auto_title_pending INTEGER nn =0", "game_id TEXT",
      "workspace_game_ids_json TEXT", "task_summary TEXT", "context_summary_through_message_id TEXT",
      "archived INTEGER nn =0", "pinned INTEGER nn =0", "message_count INTEGER nn =0", "created_at TEXT nn",
      "updated_at TEXT nn"}},
    {"messages",
     {"id TEXT pk1", "conversation_id TEXT nn", "role TEXT nn", "content TEXT nn =''", "reasoning TEXT",
      "attachments_json TEXT", "origin_json TEXT", "tool_calls_json TEXT", "tool_call_id TEXT", "name TEXT",
      "token_count INTEGER nn =0", "created_at TEXT nn"}},
    {"tool_calls",
     {"id TEXT pk1", "conversation_id TEXT nn", "message_id TEXT", "name TEXT nn", "arguments_json TEXT nn ='{}'",
      "result_json TEXT", "status TEXT nn ='pending'", "approval_status TEXT nn ='none'", "started_at TEXT nn",
      "finished_at TEXT", "duration_ms INTEGER", "error TEXT"}},
    {"approvals",
     {"id TEXT pk1", "conversation_id TEXT", "tool_call_id TEXT", "kind TEXT nn", "title TEXT nn", "detail TEXT nn =''",
      "payload_json TEXT nn ='{}'", "status TEXT nn ='pending'", "created_at TEXT nn", "resolved_at TEXT"}},
    {"settings", {"key TEXT pk1", "value TEXT nn"}},
    {"secrets_ref", {"key TEXT pk1", "service TEXT nn", "account TEXT nn", "updated_at TEXT nn"}},
    {"agent_turns",
     {"id TEXT pk1", "conversation_id TEXT nn", "status TEXT nn", "created_at TEXT nn", "finished_at TEXT", "error TEXT"}},
    {"agent_events",
     {"seq INTEGER pk1", "turn_id TEXT nn", "conversation_id TEXT nn", "message_id TEXT", "kind TEXT nn",
      "payload_json TEXT nn", "created_at TEXT nn"}},
};

// Tables without foreign keys are absent, because foreign_keys adds no entry for them. NO ACTION
// is also what SQLite reports when the declaration has no ON DELETE clause; deleting a parent row
// then fails while a child refers to it. Cascades can chain: deleting an install removes its
// install_organizations row, which in turn removes the matching install_mod_tags rows. installs
// and conversations have a game_id column but no key on it, so SQLite accepts rows whose game is
// gone, and an upgrade test depends on such a row.
const std::map<std::string, std::set<std::string>> kExpectedForeignKeys = {
    {"mod_library_entries", {"category_key -> mod_library_categories(key) ON DELETE NO ACTION"}},
    {"mod_tags", {"game_id -> games(id) ON DELETE CASCADE"}},
    {"install_organizations", {"install_id -> installs(id) ON DELETE CASCADE"}},
    {"mod_organization_jobs", {"install_id -> installs(id) ON DELETE CASCADE"}},
    {"install_mod_tags",
     {"install_id -> install_organizations(install_id) ON DELETE CASCADE", "tag_id -> mod_tags(id) ON DELETE CASCADE"}},
    {"install_missing_removals", {"install_id -> installs(id) ON DELETE NO ACTION"}},
    {"removed_mod_items", {"game_id -> games(id) ON DELETE CASCADE"}},
    {"install_replacements",
     {"transaction_id -> file_transactions(id) ON DELETE NO ACTION",
      "replaced_install_id -> installs(id) ON DELETE NO ACTION",
      "replacement_install_id -> installs(id) ON DELETE NO ACTION"}},
    {"game_user_roots", {"game_id -> games(id) ON DELETE NO ACTION"}},
    {"desktop_archive_imports", {"transaction_id -> file_transactions(id) ON DELETE CASCADE"}},
    {"file_transaction_entries", {"transaction_id -> file_transactions(id) ON DELETE CASCADE"}},
    {"file_transaction_journal", {"transaction_id -> file_transactions(id) ON DELETE CASCADE"}},
    {"agent_plugin_drafts", {"draft_id -> plugin_drafts(id) ON DELETE NO ACTION"}},
    {"plugin_draft_deletions",
     {"draft_id -> plugin_drafts(id) ON DELETE NO ACTION", "transaction_id -> file_transactions(id) ON DELETE NO ACTION",
      "trash_item_id -> trash_items(id) ON DELETE NO ACTION"}},
    {"catalog_plugin_origins", {"transaction_id -> file_transactions(id) ON DELETE NO ACTION"}},
    {"plugin_removals",
     {"transaction_id -> file_transactions(id) ON DELETE NO ACTION",
      "last_deployment_id -> plugin_deployments(transaction_id) ON DELETE NO ACTION"}},
    {"skills_deployments", {"transaction_id -> file_transactions(id) ON DELETE NO ACTION"}},
    {"plugin_publication_events", {"publication_id -> plugin_publications(id) ON DELETE NO ACTION"}},
    {"mcp_servers", {"plugin_slug -> plugins(slug) ON DELETE CASCADE"}},
    {"messages", {"conversation_id -> conversations(id) ON DELETE CASCADE"}},
};

// Gives each test a manager.db created from nothing in a folder of its own. No fixture is
// involved, so what the tests read is the result of the creating statements and of whatever steps
// a first open runs. GoogleTest builds a new instance for each test, so nothing one test does to
// its database can reach the next.
class NewManagerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to happen before the open, which may look for folders left by an earlier release. With
    // HOME and the related variables pointing at empty folders, the result doesn't depend on the
    // machine that runs the tests.
    test::isolate_legacy_folders(env_, tmp_.path());
    // The "data" folder doesn't exist yet; opening the database creates it along with the file.
    // The upgrade tests use the same layout, but they create the folder themselves because they
    // write a fixture there first.
    auto db = open_manager_db(tmp_ / "data" / "manager.db");
    // ASSERT ends SetUp at once, and GoogleTest then skips the test body. That is why the tests
    // can use db_-> without checking that it holds a value: a body runs only after the emplace
    // below has been reached.
    ASSERT_TRUE(db) << db.error().display();
    // The result is local to SetUp, so the open database is moved out of it into the member. From
    // here on db_ owns it until the test ends, and the tests work on the same open handle that
    // created the schema.
    db_.emplace(std::move(*db));
  }

  // The order of these members matters. They are destroyed from last to first, so the database
  // goes before the environment object and the folder object it was opened under. A new member
  // that uses the database belongs after db_.
  TempDir tmp_;
  ScopedEnv env_;
  // Optional because opening can fail and happens in SetUp, not in the constructor: an ASSERT
  // can't be used in a constructor, and the member needs an empty state until the open has
  // succeeded.
  std::optional<ManagerDb> db_;
};

// Set equality works both ways: an object missing from the database fails, and so does one that
// the list doesn't know. A new table therefore needs a line here, an entry in kExpectedColumns
// and, if it refers to other tables, one in kExpectedForeignKeys. A new index, trigger or view
// needs only the line here.
TEST_F(NewManagerDb, HoldsExactlyTheSchemaObjects) {
  // The connection is reached through the guard, so the guard is kept in a named variable for the
  // whole test. The other tests do the same. Calling lock() inside the expectation would tie the
  // connection to a temporary.
  auto guard = db_->lock();
  EXPECT_EQ(schema_objects(guard.conn()), kExpectedObjects);
}

// The columns are held in vectors, so their order counts, unlike in the upgrade tests, which
// compare sets. A column added in the middle of a CREATE statement has to be added at the same
// place in the expected list. Views are left out, because table_columns reads only objects of type
// table.
TEST_F(NewManagerDb, HoldsEveryColumnWithItsTypeDefaultAndKeyInOrder) {
  auto guard = db_->lock();
  // For games.platform the pieces are the name, the type TEXT, " nn" for NOT NULL and "
  // ='unknown'" for the default, whose quotes belong to the SQL literal. Composite keys are
  // numbered by their position in the key, so install_mod_tags has pk1 and pk2. "id TEXT pk1" has
  // no nn because SQLite doesn't treat a text primary key as NOT NULL unless it is declared so.
  EXPECT_EQ(table_columns(guard.conn()), kExpectedColumns);
}

// Equality of the whole map also catches a key on a table that should have none. Each string
// includes the delete action, so changing CASCADE to NO ACTION fails even though both ends of the
// key stay the same. The action taken on update is not part of the string and is not compared.
TEST_F(NewManagerDb, HoldsEveryForeignKeyWithItsDeleteAction) {
  auto guard = db_->lock();
  // The keys of one table form a set, so the order in which SQLite lists them doesn't matter. The
  // three keys of install_replacements, for example, may be written here in any sequence.
  EXPECT_EQ(foreign_keys(guard.conn()), kExpectedForeignKeys);
}

TEST_F(NewManagerDb, RecordsTheCurrentSchemaVersion) {
  auto guard = db_->lock();
  // A new database must carry the version that a fully upgraded one has. If it were stored with a
  // lower number, the next open would run versioned steps on a schema that already contains their
  // results.
  EXPECT_EQ(test::user_version(guard.conn()), kManagerSchemaVersion);
  // Pins the constant itself. The line above compares the file with the same constant that the
  // code uses, so it would pass for any value; this one makes raising the version a deliberate
  // change in the tests as well.
  EXPECT_EQ(kManagerSchemaVersion, 24);
}

// The upgrade tests use column_exists to check for added columns, so its answers are tested here
// against a schema whose columns are known from the list above.
TEST_F(NewManagerDb, ColumnExistsReadsTheTableInfo) {
  auto guard = db_->lock();
  EXPECT_TRUE(column_exists(guard.conn(), "messages", "origin_json").value());
  // "origin" is the beginning of an existing column's name. The answer must be false, so a
  // comparison by prefix or substring would fail here.
  EXPECT_FALSE(column_exists(guard.conn(), "messages", "origin").value());
  EXPECT_FALSE(column_exists(guard.conn(), "no_such_table", "id").value());
}

}  // namespace
}  // namespace vlm::schema
