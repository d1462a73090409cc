// Adapter packages, skills, drafts, deployments and removals, and the publication step machines.
#include "storage/schema/schema.hpp"

namespace vlm::schema {

// The views read tables from the file transaction text, which SQLite resolves when a view is
// queried, not when it is created. In active_plugin_deployments, take one slug with deployments at
// rows 3 and 5 and a removal whose last_deployment_id names row 5: once removed is 1 both are
// retired, and a new deployment at row 6 is active. A removal with a null last_deployment_id finds
// no row to join and retires nothing. plugin_deployments must keep its implicit rowid, as it is
// the only order there. A draft may be deleted more than once, so unavailable_plugin_drafts can
// repeat an identifier.
const std::string_view kPluginsSkillsDrafts = R"sql(
CREATE TABLE IF NOT EXISTS plugins (
  slug TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  game_name TEXT NOT NULL,
  version TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  validated INTEGER NOT NULL DEFAULT 1,
  install_path TEXT NOT NULL,
  adapter_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  package_updated_at TEXT
);

CREATE TABLE IF NOT EXISTS skills (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL,
  location TEXT NOT NULL,
  source TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS plugin_drafts (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  path TEXT NOT NULL,
  write_transaction_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_plugin_drafts (
  draft_id TEXT PRIMARY KEY REFERENCES plugin_drafts(id)
);

CREATE TABLE IF NOT EXISTS plugin_draft_deletions (
  draft_id TEXT NOT NULL REFERENCES plugin_drafts(id),
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  trash_item_id TEXT NOT NULL UNIQUE REFERENCES trash_items(id)
);
CREATE INDEX IF NOT EXISTS idx_plugin_draft_deletions_draft ON plugin_draft_deletions(draft_id);

-- A deletion takes the draft away only while its transaction went through (or may still be on
-- disk half-way); a committed restore of the trashed draft gives the identifier back.
CREATE VIEW IF NOT EXISTS unavailable_plugin_drafts AS
SELECT d.draft_id
FROM plugin_draft_deletions AS d
JOIN file_transactions AS t ON t.id = d.transaction_id
WHERE t.status IN ('committed', 'applying', 'rolling_back', 'recovery_failed')
  AND NOT EXISTS (
    SELECT 1
    FROM trash_restore_links AS l
    JOIN file_transactions AS r ON r.id = l.transaction_id
    WHERE l.item_id = d.trash_item_id AND r.status = 'committed');

CREATE TABLE IF NOT EXISTS catalog_plugin_origins (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  plugin_id TEXT NOT NULL,
  adapter_sha256 TEXT NOT NULL,
  skill_sha256 TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS plugin_deployments (
  transaction_id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  package_json TEXT NOT NULL,
  install_path TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS plugin_removals (
  sequence INTEGER PRIMARY KEY,
  transaction_id TEXT NOT NULL UNIQUE REFERENCES file_transactions(id),
  slug TEXT NOT NULL,
  last_deployment_id TEXT REFERENCES plugin_deployments(transaction_id),
  package_json TEXT NOT NULL,
  package_updated_at TEXT,
  removed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_plugin_removals_slug ON plugin_removals(slug);

-- A removal that took effect retires every deployment of its slug up to the last one it saw;
-- the row number orders the deployments, so a later deployment is active again.
CREATE VIEW IF NOT EXISTS active_plugin_deployments AS
SELECT p.transaction_id, p.slug, p.package_json, p.install_path, p.created_at, p.rowid AS generation
FROM plugin_deployments AS p
WHERE NOT EXISTS (
  SELECT 1
  FROM plugin_removals AS r
  JOIN plugin_deployments AS last ON last.transaction_id = r.last_deployment_id
  WHERE r.slug = p.slug AND r.removed = 1 AND last.rowid >= p.rowid);
)sql";

// With foreign keys enforced, the file transaction must be stored before its deployment, and it
// cannot be deleted while the deployment refers to it, as there is no cascade. The index on name
// is not unique, so a skill may have many deployments. NOT NULL is needed beside the 0 or 1 check,
// because a check whose result is null counts as passed. system_skill_preferences.enabled has no
// default, so an insert must give the choice.
const std::string_view kSkillsDeployments = R"sql(
CREATE TABLE IF NOT EXISTS skills_deployments (
  transaction_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  record_json TEXT NOT NULL,
  install_path TEXT NOT NULL,
  desired_enabled INTEGER NOT NULL DEFAULT 1 CHECK (desired_enabled IN (0, 1)),
  created_at TEXT NOT NULL,
  FOREIGN KEY (transaction_id) REFERENCES file_transactions(id)
);
CREATE INDEX IF NOT EXISTS idx_skills_deployments_name ON skills_deployments(name);

CREATE TABLE IF NOT EXISTS system_skill_preferences (
  name TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
);
)sql";

// The last check ties an approval to the exact digest: a row approved for digest A cannot move to
// digest B unless the same UPDATE clears or replaces approved_digest. The digest is unique, so the
// same content cannot get a second row. file_id and work_id are null until known, and 0 is refused
// as a value. The event index ends in id, so one publication's events read back in id order
// without a sort.
const std::string_view kPluginPublications = R"sql(
CREATE TABLE IF NOT EXISTS plugin_publications (
  id TEXT PRIMARY KEY,
  preview_json TEXT NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  approved_digest TEXT,
  state TEXT NOT NULL,
  phase TEXT NOT NULL,
  last_step TEXT,
  file_id INTEGER CHECK (file_id IS NULL OR file_id > 0),
  work_id INTEGER CHECK (work_id IS NULL OR work_id > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (approved_digest IS NULL OR approved_digest = digest)
);

CREATE TABLE IF NOT EXISTS plugin_publication_events (
  id INTEGER PRIMARY KEY,
  publication_id TEXT NOT NULL REFERENCES plugin_publications(id),
  state TEXT NOT NULL,
  phase TEXT NOT NULL,
  last_step TEXT,
  file_id INTEGER,
  work_id INTEGER,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS plugin_publication_events_publication
  ON plugin_publication_events(publication_id, id);
)sql";

// Here the digest has a plain index, so several rows may carry the same one, and no check ties
// approved_digest to it; code that relies on either rule has to keep it itself. The slug index
// also serves lookups by slug alone, since slug comes first. SQLite cannot alter a check in place,
// so a sixth state needs the table rebuilt on databases that already have it, not just a longer
// list here.
const std::string_view kManagerPublications = R"sql(
CREATE TABLE IF NOT EXISTS manager_publications (
  id TEXT PRIMARY KEY,
  preview_json TEXT NOT NULL,
  digest TEXT NOT NULL,
  slug TEXT NOT NULL,
  version TEXT NOT NULL,
  target_plugin_id INTEGER,
  approved_digest TEXT,
  remote_json TEXT,
  state TEXT NOT NULL CHECK (state IN ('intended', 'pending', 'unknown', 'completed', 'error')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS manager_publications_digest ON manager_publications(digest);
CREATE INDEX IF NOT EXISTS manager_publications_slug ON manager_publications(slug, state);
)sql";

}  // namespace vlm::schema
