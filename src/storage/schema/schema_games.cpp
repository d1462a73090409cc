// Games, the mod library, installs and their organisation, and the cache of game identity searches.
#include "storage/schema/schema.hpp"

#include "storage/schema/install_origin_sql.hpp"

namespace vlm::schema {

// SQLite does not look up a referenced table when it creates the referring one, so
// install_replacements can name file_transactions, which the next base text creates. The check on
// project_id and version_id compares two null tests, so a library entry has both or neither. With
// foreign keys enforced, an install needs its install_organizations row before it can get tags,
// and rows in install_missing_removals or install_replacements block the deletion of their
// installs, as those references have no cascade. removed_mod_items.item_id has no reference
// because kind decides what it names.
const std::string_view kGamesLibraryInstalls = R"sql(
CREATE TABLE IF NOT EXISTS games (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  platform TEXT NOT NULL DEFAULT 'unknown',
  adapter_slug TEXT,
  adapter_version TEXT,
  confidence REAL NOT NULL DEFAULT 0,
  cover_path TEXT,
  steam_app_id TEXT,
  last_scanned_at TEXT,
  installed_mod_count INTEGER NOT NULL DEFAULT 0,
  enabled_mod_count INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mod_sources (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  has_secret INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS mods (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  source_mod_id TEXT NOT NULL,
  game_id TEXT,
  name TEXT NOT NULL,
  summary TEXT,
  author TEXT,
  version TEXT,
  download_url TEXT,
  homepage_url TEXT,
  icon_url TEXT,
  file_size INTEGER,
  sha256 TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_mods_source ON mods(source_id, source_mod_id);
CREATE INDEX IF NOT EXISTS idx_mods_game ON mods(game_id);

CREATE TABLE IF NOT EXISTS download_artifacts (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  artifact_json TEXT NOT NULL,
  source_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mod_library_categories (
  key TEXT PRIMARY KEY,
  directory TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS mod_library_entries (
  id TEXT PRIMARY KEY,
  category_key TEXT NOT NULL REFERENCES mod_library_categories(key),
  game_name TEXT NOT NULL,
  game_name_key TEXT NOT NULL,
  game_id TEXT,
  name TEXT NOT NULL,
  filename TEXT NOT NULL,
  archive_relative_path TEXT NOT NULL UNIQUE,
  payload_relative_path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL CHECK (size >= 0),
  sha256 TEXT NOT NULL,
  sha512 TEXT,
  source_id TEXT NOT NULL,
  project_id TEXT,
  version_id TEXT,
  version TEXT NOT NULL,
  integrity_verified INTEGER NOT NULL,
  project_page TEXT,
  author_hint TEXT,
  created_at TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'ready')),
  CHECK ((project_id IS NULL) = (version_id IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_mod_library_game ON mod_library_entries(game_id, state);
CREATE INDEX IF NOT EXISTS idx_mod_library_game_name ON mod_library_entries(game_name_key, state)
  WHERE game_id IS NULL;

CREATE TABLE IF NOT EXISTS installs (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  mod_id TEXT,
  name TEXT NOT NULL,
  version TEXT,
  source TEXT NOT NULL DEFAULT 'local',
  status TEXT NOT NULL DEFAULT 'enabled',
  install_root TEXT,
  files_json TEXT NOT NULL DEFAULT '[]',
  load_order INTEGER,
  dependencies_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  installed_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_installs_game ON installs(game_id);

CREATE TABLE IF NOT EXISTS mod_tags (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL REFERENCES games(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  color TEXT NOT NULL,
  UNIQUE (game_id, name_key)
);

CREATE TABLE IF NOT EXISTS install_organizations (
  install_id TEXT PRIMARY KEY REFERENCES installs(id) ON DELETE CASCADE,
  display_name TEXT,
  tags_edited INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS mod_organization_jobs (
  install_id TEXT PRIMARY KEY REFERENCES installs(id) ON DELETE CASCADE,
  locale TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'done', 'unavailable')),
  attempts INTEGER NOT NULL DEFAULT 0,
  ready_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_mod_organization_jobs_ready ON mod_organization_jobs(status, ready_at);

CREATE TABLE IF NOT EXISTS install_mod_tags (
  install_id TEXT NOT NULL REFERENCES install_organizations(install_id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES mod_tags(id) ON DELETE CASCADE,
  PRIMARY KEY (install_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_install_mod_tags_tag ON install_mod_tags(tag_id);

CREATE TABLE IF NOT EXISTS install_missing_removals (
  install_id TEXT PRIMARY KEY REFERENCES installs(id),
  removed_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS removed_mod_items (
  game_id TEXT NOT NULL REFERENCES games(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('install', 'archive')),
  item_id TEXT NOT NULL,
  PRIMARY KEY (game_id, kind, item_id)
);

CREATE TABLE IF NOT EXISTS install_transactions (
  install_id TEXT NOT NULL,
  transaction_id TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL CHECK (action IN ('install', 'uninstall')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (install_id, transaction_id)
);

CREATE TABLE IF NOT EXISTS install_replacements (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  replaced_install_id TEXT NOT NULL REFERENCES installs(id),
  replacement_install_id TEXT NOT NULL UNIQUE REFERENCES installs(id),
  CHECK (replaced_install_id <> replacement_install_id)
);
CREATE INDEX IF NOT EXISTS idx_install_replacements_previous ON install_replacements(replaced_install_id);

CREATE TABLE IF NOT EXISTS game_user_roots (
  game_id TEXT NOT NULL REFERENCES games(id),
  root_id TEXT NOT NULL,
  path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (game_id, root_id)
);
)sql";

// The path keys of an install's files, as the ownership check compares them (backslashes as
// slashes, letters in lower case), for lists whose every path is printable ASCII: there lower()
// folds exactly as the program does (json_extract would cut a text at an escaped NUL, so a list
// with one is left unkeyed). A list with anything else, or that the program's reader could
// refuse, gets one row without a key, and the check reads that install's list itself.
// `F` is the files_json text; each element of the table-valued json_each is one key row.
#define VLM_PRINTABLE_TEXT(value, path)                                                                                    \
  "(json_type(" value ",'" path "')='text' AND length(json_extract(" value ",'" path "'))=length(CAST(json_extract(" value \
  ",'" path "') AS BLOB)) AND json_extract(" value ",'" path "') NOT GLOB '*[^ -~]*')"
// Holds for a whole number of zero or more: 0 and 12 pass, -1 and 12.5 do not. The type test is
// needed beside the comparison, because SQLite sorts every text above every number, so the JSON
// text "12" would pass the >=0 test alone. Both arguments must be string literals, since they are
// pasted into the SQL by literal concatenation.
#define VLM_SIZE(value, path) "(json_type(" value ",'" path "')='integer' AND json_extract(" value ",'" path "')>=0)"
// Tests one files_json element, which the caller must alias as f. The CASE answers 0 for a
// non-object first: json_each hands out the element "abc" as the bare text abc, and json_type
// would raise an error on it and fail the whole statement. The member counts refuse extra or
// repeated names: path, sha256 and size make 3, a fourth member is allowed only when before is
// present. A before that is JSON null has the type 'null', not SQL NULL, so it counts as present
// and makes 4.
#define VLM_FILE_READS \
  "CASE WHEN f.type<>'object' THEN 0 ELSE (instr(f.value,char(92)||'u0000')=0 AND " VLM_PRINTABLE_TEXT("f.value", "$.path") " AND substr(json_extract("      \
  "f.value,'$.path'),1,4)<>char(92,92,63,92) AND " VLM_PRINTABLE_TEXT("f.value", "$.sha256") " AND " VLM_SIZE(       \
      "f.value", "$.size") " AND (SELECT count(*) FROM json_each(f.value))=CASE WHEN json_type(f.value,'$.before') " \
  "IS NULL THEN 3 ELSE 4 END AND (json_type(f.value,'$.before') IS NULL OR json_type(f.value,'$.before')='null' OR " \
  "(json_type(f.value,'$.before')='object' AND " VLM_PRINTABLE_TEXT("f.value", "$.before.kind") " AND "               \
  VLM_PRINTABLE_TEXT("f.value", "$.before.sha256") " AND " VLM_SIZE("f.value", "$.before.size")                       \
  " AND (SELECT count(*) FROM json_each(f.value,'$.before'))=3))) END"
// Yields the rows to key under the alias e. The order of the branches matters: json_type and
// json_each raise an error on malformed text, so json_valid comes first, and an error here would
// fail the write to installs that fired the trigger. The stand-by list '[null]' has exactly one
// element, which becomes the one row without a key. One unreadable entry among three therefore
// gives a single keyless row, not two keys, while an empty list '[]' gives no row.
#define VLM_PATH_KEY_ROWS(F)                                                  \
  "json_each(CASE WHEN NOT json_valid(" F ") THEN '[null]' WHEN json_type(" F \
  ")<>'array' THEN '[null]' WHEN "                                            \
  "EXISTS(SELECT 1 FROM json_each(" F ") AS f WHERE NOT (" VLM_FILE_READS ")) THEN '[null]' ELSE " F " END) AS e"
// Works on the alias e of VLM_PATH_KEY_ROWS, so the two macros belong in the same SELECT. A path
// Mods\Foo\A.DLL becomes mods/foo/a.dll. The CASE has no ELSE, so the null element of '[null]'
// gives a null key. The ownership check must fold its own paths in the same way, or equal paths
// would not meet.
#define VLM_PATH_KEY "CASE WHEN e.type='object' THEN lower(replace(json_extract(e.value,'$.path'),char(92),'/')) END"

// The update trigger deletes under OLD.id and inserts under NEW.id, so the keys follow an install
// whose id changes; an update that sets neither id nor files_json, such as one of status alone,
// does not fire it. The table has no unique key, as two installs may list the same path. IF NOT
// EXISTS keeps a trigger that is already stored, so a changed macro takes effect on an existing
// database only once the old triggers are dropped and the keys are filled again.
const std::string_view kInstallPathKeys =
    "CREATE TABLE IF NOT EXISTS install_path_keys (\n"
    "  install_id TEXT NOT NULL,\n"
    "  path_key TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_install_path_keys_key ON install_path_keys(path_key);\n"
    "CREATE INDEX IF NOT EXISTS idx_install_path_keys_install ON install_path_keys(install_id);\n"
    "CREATE TRIGGER IF NOT EXISTS install_path_keys_on_insert AFTER INSERT ON installs BEGIN\n"
    "  INSERT INTO install_path_keys(install_id,path_key) SELECT NEW.id," VLM_PATH_KEY " FROM " VLM_PATH_KEY_ROWS(
        "NEW.files_json") ";\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS install_path_keys_on_update AFTER UPDATE OF id,files_json ON installs BEGIN\n"
    "  DELETE FROM install_path_keys WHERE install_id=OLD.id;\n"
    "  INSERT INTO install_path_keys(install_id,path_key) SELECT NEW.id," VLM_PATH_KEY " FROM " VLM_PATH_KEY_ROWS(
        "NEW.files_json") ";\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS install_path_keys_on_delete AFTER DELETE ON installs BEGIN\n"
    "  DELETE FROM install_path_keys WHERE install_id=OLD.id;\n"
    "END;\n";

// Uses the same two macros as the triggers, so an install keyed here gets the rows its insert
// would have given: one install with two readable files and one with an unreadable list make three
// rows. Unlike the create statements, this insert has nothing that stops a repeat, and a second
// run on a filled table would store every key twice. It belongs only to the moment when the table
// is new.
const std::string_view kFillInstallPathKeys = "INSERT INTO install_path_keys(install_id,path_key) SELECT i.id," VLM_PATH_KEY
                                              " FROM installs AS i, " VLM_PATH_KEY_ROWS("i.files_json");

// What the everyday roads look up by: a game's installs by status (the mod counts), the earlier
// install of a library entry, source mod or archive (the organiser's predecessor), and the
// installs of a game that may hold the project of a download (the duplicate check: the same
// origin, a Nexus record of the older form, or a metadata text that does not read). A metadata
// text that does not read has no entry in the others; json_extract would refuse the row.
const std::string_view kInstallLookupIndexes =
    "CREATE INDEX IF NOT EXISTS idx_installs_game_status ON installs(game_id, status);\n"
    "CREATE INDEX IF NOT EXISTS idx_installs_library_entry\n"
    "  ON installs(game_id, json_extract(metadata_json,'$.libraryEntryId')) WHERE json_valid(metadata_json);\n"
    "CREATE INDEX IF NOT EXISTS idx_installs_source_mod\n"
    "  ON installs(game_id, json_extract(metadata_json,'$.sourceModId')) WHERE json_valid(metadata_json);\n"
    "CREATE INDEX IF NOT EXISTS idx_installs_artifact_sha256\n"
    "  ON installs(game_id, json_extract(metadata_json,'$.artifactSha256')) WHERE json_valid(metadata_json);\n"
    "CREATE INDEX IF NOT EXISTS idx_installs_download_origin\n"
    "  ON installs(game_id, " VLM_ORIGIN_SOURCE_SQL ", " VLM_ORIGIN_PROJECT_SQL
    ") WHERE json_valid(metadata_json);\n"
    "CREATE INDEX IF NOT EXISTS idx_installs_legacy_nexus_origin\n"
    "  ON installs(game_id) WHERE json_valid(metadata_json) AND " VLM_ORIGIN_LEGACY_NEXUS_SQL
    ";\n"
    "CREATE INDEX IF NOT EXISTS idx_installs_unreadable_metadata ON installs(game_id) WHERE NOT json_valid(metadata_json);\n";

// The index holds the three columns that identify a search first and created_at last, so the rows
// of one search lie together in time order and the newest is found at the end of the range. That
// order compares text, so it holds only while the timestamps share one sortable format. The index
// is not unique, so a repeated search may add a row beside the older one. The invalidated flag is
// not indexed and has to be tested on the row.
const std::string_view kGameIdentitySearches = R"sql(
CREATE TABLE IF NOT EXISTS game_identity_searches (
  id TEXT PRIMARY KEY,
  root_path TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  query TEXT NOT NULL,
  evidence_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  invalidated INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_game_identity_cache
  ON game_identity_searches(root_path, fingerprint, query, created_at);
)sql";

}  // namespace vlm::schema
