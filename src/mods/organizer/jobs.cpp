/*
 * Moves an install's organisation job through its life in SQLite: creation on commit or by
 * backfill, then a retry, an end as unavailable, or a stored result. Scheduling reads the install,
 * looks for an earlier install of the same mod, and settles a first name and first tags from the
 * metadata block, the predecessor or derived categories. The later writes act on a job selected
 * earlier, so they compare its attempts and due time with the row before changing it. The
 * tags_edited flag runs through both halves: tags marked as edited are inherited by a successor
 * and are not replaced by a model result.
 */
#include "mods/organizer/jobs.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/logging/logging.hpp"
#include "core/util/unicode_text.hpp"
#include "mods/installs/install_queries.hpp"
#include "mods/organizer/category_labels.hpp"
#include "mods/organizer/tags.hpp"
#include "mods/organizer/text_safety.hpp"
#include "storage/app_locale/app_locale.hpp"

namespace vlm::mod_organizer {

namespace {

using nlohmann::json;

// Bounds the shift in reschedule_delay_seconds. 15 << 7 is 1920 and 15 << 8 is 3840, already above
// the 3600 ceiling, so a larger exponent would add nothing but the risk of overflow.
constexpr std::int64_t kMaxDelayExponent = 8;
constexpr std::string_view kLogTarget = "mod_organization_jobs";

// Exceptions are off, so malformed text gives a discarded value rather than JSON null. Callers
// therefore test is_object or is_array, which are false for both. Comments inside the JSON are
// accepted.
json parse_or_null(const std::string& text) { return json::parse(text, nullptr, false, true); }

// Gives nullopt for a non-object, a missing key and a value of another type alike. A numeric
// sourceModId thus counts as absent, and find_predecessor binds it as SQL NULL.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Folded in the same way as the tag keys in store_organizer_result, so that "Other" is recognised
// whatever its case. Scheduling also compares it with name_key in SQL.
std::string other_label_key(std::string_view locale) {
  return util::lower_case_full(mod_category_for_name("Other", locale));
}

struct NewInstall {
  std::string id;
  std::string game_id;
  std::string name;
  std::string source;
  std::string metadata;
  std::string files;
};

// The earlier install whose tags may be carried over. The locale comes from its job or, failing
// that, from its metadata, and is empty when neither has one; tags_edited is false when it has no
// organisation row.
struct Predecessor {
  std::string id;
  std::optional<std::string> locale;
  bool tags_edited = false;
};

// The installs that could be the predecessor are looked up by the indexes on the library entry,
// source mod and archive (and the replaced install): the conditions below then decide among
// those few, and a game with thousands of installs costs what one with ten does.
constexpr std::string_view kPredecessorSql = R"sql(
SELECT p.id,
  COALESCE((SELECT j.locale FROM mod_organization_jobs j WHERE j.install_id=p.id),
           CASE WHEN json_valid(p.metadata_json) THEN json_extract(p.metadata_json,'$.organization.locale') END),
  COALESCE((SELECT o.tags_edited FROM install_organizations o WHERE o.install_id=p.id),0)
FROM installs p
WHERE +p.game_id=?1 AND p.id<>?2
  AND p.id IN (SELECT replaced_install_id FROM install_replacements WHERE transaction_id=?3
    UNION SELECT id FROM installs WHERE game_id=?1 AND json_valid(metadata_json)
      AND json_extract(metadata_json,'$.libraryEntryId')=?4
    UNION SELECT id FROM installs WHERE game_id=?1 AND json_valid(metadata_json)
      AND json_extract(metadata_json,'$.sourceModId')=?6
    UNION SELECT id FROM installs WHERE game_id=?1 AND json_valid(metadata_json)
      AND json_extract(metadata_json,'$.artifactSha256')=?7)
  AND (EXISTS(SELECT 1 FROM install_transactions a JOIN file_transactions t ON t.id=a.transaction_id
              WHERE a.install_id=p.id AND a.action='install' AND t.status='committed')
    OR (EXISTS(SELECT 1 FROM install_transactions a JOIN file_transactions t ON t.id=a.transaction_id
               WHERE a.install_id=p.id AND a.action='install' AND t.status='rolled_back')
        AND EXISTS(SELECT 1 FROM install_organizations o WHERE o.install_id=p.id))
    OR (NOT EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=p.id AND a.action='install')
        AND p.status NOT IN ('planned','rolled_back')))
  AND (p.id IN (SELECT replaced_install_id FROM install_replacements WHERE transaction_id=?3)
    OR (?4 IS NOT NULL AND json_valid(p.metadata_json) AND json_extract(p.metadata_json,'$.libraryEntryId')=?4)
    OR (p.source=?5 AND ?6 IS NOT NULL AND json_valid(p.metadata_json)
        AND json_extract(p.metadata_json,'$.sourceModId')=?6)
    OR (p.source=?5 AND json_valid(p.metadata_json)
        AND (?4 IS NULL OR json_extract(p.metadata_json,'$.libraryEntryId') IS NULL)
        AND ?6 IS NULL AND json_extract(p.metadata_json,'$.sourceModId') IS NULL
        AND ?7 IS NOT NULL AND json_extract(p.metadata_json,'$.artifactSha256')=?7))
ORDER BY (p.id IN (SELECT replaced_install_id FROM install_replacements WHERE transaction_id=?3)) DESC,
  COALESCE((SELECT max(t.finished_at) FROM install_transactions a JOIN file_transactions t ON t.id=a.transaction_id
            WHERE a.install_id=p.id AND a.action='install'), p.installed_at) DESC,
  p.rowid DESC
LIMIT 1)sql";

// Picks at most one row. A directly replaced install sorts first, then the latest finished install
// transaction, then the highest rowid. Otherwise a match needs the same library entry, or the same
// source with the same source mod id; the archive hash decides only when neither side has a source
// mod id and at least one lacks a library entry.
Result<std::optional<Predecessor>> find_predecessor(db::Connection& conn, const NewInstall& install,
                                                    std::string_view transaction_id, const json& metadata) {
  // The order of these values is the numbering ?1 to ?7 in the SQL. An absent metadata member
  // binds NULL, and a comparison with NULL is not true, so that route to a match drops out instead
  // of pairing installs that both lack the value.
  return conn.query_optional(kPredecessorSql,
                             {install.game_id, install.id, transaction_id, text_member(metadata, "libraryEntryId"),
                              install.source, text_member(metadata, "sourceModId"), text_member(metadata, "artifactSha256")},
                             [](const db::Row& row) -> Result<Predecessor> {
                               auto id = row.get<std::string>(0);
                               if (!id) return fail(std::move(id.error()));
                               auto locale = row.get<std::optional<std::string>>(1);
                               if (!locale) return fail(std::move(locale.error()));
                               auto edited = row.get<bool>(2);
                               if (!edited) return fail(std::move(edited.error()));
                               return Predecessor{std::move(*id), std::move(*locale), *edited};
                             });
}

// Tolerates any shape of block: a wrong type yields no tags, and a bad element is skipped without
// losing the rest. The limit counts accepted tags, so skipped elements do not use it up.
std::vector<std::string> block_tags(const json& block) {
  std::vector<std::string> tags;
  if (!block.is_object()) return tags;
  const auto it = block.find("tags");
  if (it == block.end() || !it->is_array()) return tags;
  for (const auto& tag : *it) {
    if (tags.size() >= kMaxOrganizationTags) break;
    if (!tag.is_string()) continue;
    if (auto checked = fits_char_limit(tag.get_ref<const std::string&>(), kTagCharLimit)) {
      tags.push_back(*checked);
    }
  }
  return tags;
}

std::string present_condition() { return installs::build_install_status_sql(); }

}  // namespace

Result<bool> read_system_skill_preference(db::Connection& conn) {
  // The table is looked up first because SQLite refuses to prepare a SELECT on a table that does
  // not exist, which would turn a default of on into an error.
  auto table = conn.query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='system_skill_preferences' AND type='table')");
  if (!table) return fail(std::move(table.error()));
  if (!*table) return true;
  auto stored = conn.query_optional("SELECT enabled FROM system_skill_preferences WHERE name=?1", {kOrganizeSkillName},
                                    [](const db::Row& row) { return row.get<bool>(0); });
  if (!stored) return fail(std::move(stored.error()));
  return stored->value_or(true);
}

// Examples: 0 attempts give 15 seconds, 1 gives 30, 7 gives 1920, and 8 or more give 3600.
// Negative counts are raised to 0 first, since shifting by a negative amount is undefined.
std::int64_t reschedule_delay_seconds(std::int64_t attempts) {
  const std::int64_t k = std::min(std::max<std::int64_t>(attempts, 0), kMaxDelayExponent);
  return std::min(kFirstDelaySeconds << k, kMaxDelaySeconds);
}

// Comparing attempts makes the check work like a version number: once another pass has rescheduled
// the job, a copy selected earlier no longer matches. Locale is compared too, so a result made for
// one language is not stored on a job for another. Callers that write afterwards run this inside
// their own transaction, so that check and write see the same row.
Result<bool> organization_job_is_due(db::Connection& conn, const OrganizationJob& job) {
  auto enabled = read_system_skill_preference(conn);
  if (!enabled) return fail(std::move(enabled.error()));
  if (!*enabled) return false;
  // The table keeps its full name, installs, without an alias, as in the backfill query, because
  // the presence condition is spliced in as ready-made SQL text.
  const std::string sql =
      "SELECT EXISTS(SELECT 1 FROM installs JOIN games g ON g.id=installs.game_id JOIN mod_organization_jobs j ON "
      "j.install_id=installs.id WHERE installs.id=?1 AND installs.game_id=?2 AND j.status='pending' AND j.locale=?3 "
      "AND j.attempts=?4 AND j.ready_at<=unixepoch() AND " +
      present_condition() + ")";
  return conn.query_scalar<bool>(sql, {job.install_id, job.game_id, job.locale, job.attempts});
}

// A single guarded UPDATE, so it needs no transaction of its own. The delay is computed from the
// attempts before this failure: a job selected with attempts 2 waits 60 seconds and is stored with
// 3. If the row has moved on, no row matches and the call still succeeds.
Status reschedule_organization_job(db::Connection& conn, const OrganizationJob& job) {
  auto done = conn.execute(
      "UPDATE mod_organization_jobs SET attempts=min(attempts+1,9),ready_at=unixepoch()+?1 WHERE install_id=?2 AND "
      "status='pending' AND attempts=?3 AND ready_at<=unixepoch()",
      {reschedule_delay_seconds(job.attempts), job.install_id, job.attempts});
  if (!done) return fail(std::move(done.error()));
  return {};
}

Status mark_organization_unavailable(db::Connection& conn, const OrganizationJob& job) {
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(std::move(tx.error()));
  auto due = organization_job_is_due(conn, job);
  if (!due) return fail(std::move(due.error()));
  // A pass that is no longer due is not an error: the transaction commits without a change and the
  // caller sees success.
  if (*due) {
    auto done = conn.execute("UPDATE mod_organization_jobs SET status='unavailable' WHERE install_id=?1", {job.install_id});
    if (!done) return fail(std::move(done.error()));
  }
  return tx->commit();
}

// Checks the reply, then writes name, tags and job status in one transaction, so a job cannot read
// done with half a result. The two negative answers differ for record_outcome: false means the
// pass is stale and nothing more is done, while an error counts as a failed attempt and
// reschedules the job.
Result<bool> store_organizer_result(db::Connection& conn, const OrganizationJob& job, const OrganizedReply& reply) {
  auto tx = db::begin_transaction(conn);
  if (!tx) return fail(std::move(tx.error()));
  auto due = organization_job_is_due(conn, job);
  if (!due) return fail(std::move(due.error()));
  if (!*due) return false;
  // Trimmed before the checks, so that the text judged is exactly the text stored.
  const std::string name(util::trim_white_space(reply.display_name));
  // The job's own input is tested as well as the reply: a plausible name is refused when the input
  // held no evidence for it. The tag count is taken before duplicates are merged, so four tags are
  // refused even if two are the same.
  if (!is_trusted_display_name(name) || !has_meaningful_name_words(name) || !organizer_input_has_evidence(job.input) ||
      reply.tags.empty() || reply.tags.size() > 3) {
    return fail(AppError::invalid(std::string(kUntrustedResultText)));
  }
  std::vector<std::string> tags;
  std::set<std::string> keys;
  for (const auto& tag : reply.tags) {
    // One unusable tag refuses the whole reply instead of being dropped, and the job is then
    // retried.
    auto safe = model_safe_text(tag, kTagCharLimit);
    if (!safe) return fail(AppError::invalid(std::string(kInvalidTagText)));
    // Duplicates are found by folded key while the first spelling is kept: "Armor" followed by
    // "armor" stores just "Armor".
    if (keys.insert(util::lower_case_full(*safe)).second) tags.push_back(*safe);
  }
  // Has to follow the merging of duplicates: two spellings of the Other label shrink to one tag
  // here and are refused, where the raw count of two would have passed. Other beside a different
  // tag is accepted.
  if (tags.size() == 1 && util::lower_case_full(tags[0]) == other_label_key(job.locale)) {
    return fail(AppError::invalid(std::string(kOnlyOtherText)));
  }
  // On conflict only display_name is set, so an existing tags_edited flag survives. The write also
  // ensures that the row read by the next query exists.
  auto stored = conn.execute(
      "INSERT INTO install_organizations(install_id,display_name) VALUES (?1,?2) ON CONFLICT(install_id) DO UPDATE "
      "SET display_name=excluded.display_name",
      {job.install_id, name});
  if (!stored) return fail(std::move(stored.error()));
  auto edited = conn.query_scalar<bool>("SELECT tags_edited FROM install_organizations WHERE install_id=?1",
                                        {job.install_id});
  if (!edited) return fail(std::move(edited.error()));
  // Edited tags stay as they are, although the new name has already been stored. Otherwise the old
  // links are removed before the new ones are attached, so the result replaces the first tags
  // instead of adding to them.
  if (!*edited) {
    if (auto cleared = conn.execute("DELETE FROM install_mod_tags WHERE install_id=?1", {job.install_id}); !cleared) {
      return fail(std::move(cleared.error()));
    }
    if (auto attached = attach_mod_tags_by_name(conn, job.install_id, job.game_id, tags); !attached) {
      return fail(std::move(attached.error()));
    }
  }
  // Leaving the pending status is what makes organization_job_is_due refuse a second result for
  // this job.
  if (auto done = conn.execute("UPDATE mod_organization_jobs SET status='done' WHERE install_id=?1", {job.install_id});
      !done) {
    return fail(std::move(done.error()));
  }
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return true;
}

// The transaction's row must already read committed on this connection, or the query finds nothing
// and the answer is false. An install that already has a job also gives false, so a repeated call
// does no harm.
Result<bool> schedule_install_organization(db::Connection& conn, std::string_view transaction_id) {
  auto found = conn.query_optional(
      "SELECT i.id,i.game_id,i.name,i.source,i.metadata_json,i.files_json FROM installs i JOIN install_transactions a "
      "ON a.install_id=i.id JOIN file_transactions t ON t.id=a.transaction_id JOIN games g ON g.id=i.game_id WHERE "
      "a.transaction_id=?1 AND a.action='install' AND t.status='committed' AND NOT EXISTS(SELECT 1 FROM "
      "mod_organization_jobs j WHERE j.install_id=i.id) LIMIT 1",
      {transaction_id}, [](const db::Row& row) -> Result<NewInstall> {
        NewInstall out;
        // Follows the column order of the SELECT above; a change to either must be made in both.
        std::string* fields[] = {&out.id, &out.game_id, &out.name, &out.source, &out.metadata, &out.files};
        for (int i = 0; i < 6; ++i) {
          auto text = row.get<std::string>(i);
          if (!text) return fail(std::move(text.error()));
          *fields[i] = std::move(*text);
        }
        return out;
      });
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  const NewInstall& install = **found;
  const json metadata = parse_or_null(install.metadata);
  auto predecessor = find_predecessor(conn, install, transaction_id, metadata);
  if (!predecessor) return fail(std::move(predecessor.error()));

  const std::string locale = app_locale::read_app_locale(conn);
  // Stays null unless the metadata's organisation block was written for the current app locale. A
  // block in another language is ignored, so its name and tags do not reach this install.
  json block;
  if (metadata.is_object()) {
    const auto it = metadata.find("organization");
    if (it != metadata.end() && text_member(*it, "locale") == locale) block = *it;
  }
  // Inserted before the early returns below, so an install that is already organised, or one
  // scheduled while the skill is off, still gets a pending job.
  if (auto job = conn.execute("INSERT INTO mod_organization_jobs(install_id,locale) VALUES (?1,?2)", {install.id, locale});
      !job) {
    return fail(std::move(job.error()));
  }
  auto organized = conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM install_organizations WHERE install_id=?1)",
                                           {install.id});
  if (!organized) return fail(std::move(organized.error()));
  // An existing organisation row keeps its name and tags; only the job was needed.
  if (*organized) return true;
  auto enabled = read_system_skill_preference(conn);
  if (!enabled) return fail(std::move(enabled.error()));

  std::optional<std::string> display;
  // With the skill off, display stays empty and NULL is stored as the name, but the row is still
  // written because it has to carry an inherited tags_edited flag.
  if (*enabled) display = choose_install_display_name(block, install.name, locale);
  const bool inherited_edit = *predecessor && (*predecessor)->tags_edited;
  if (auto row = conn.execute("INSERT INTO install_organizations(install_id,display_name,tags_edited) VALUES (?1,?2,?3)",
                              {install.id, display, inherited_edit});
      !row) {
    return fail(std::move(row.error()));
  }
  const std::vector<std::string> proposed = *enabled ? block_tags(block) : std::vector<std::string>{};
  const std::string other = other_label_key(locale);
  // Edited tags are inherited whatever the skill setting, locale or proposed tags. Unedited ones
  // are a fallback: the skill must be on, the block must propose nothing, and the predecessor must
  // have the same locale, since tag names are in a language.
  if (*predecessor &&
      (inherited_edit || (*enabled && proposed.empty() && (*predecessor)->locale == std::optional<std::string>(locale)))) {
    // An edited set is copied whole, including Other. From an unedited set Other is left out, so a
    // predecessor that had nothing else copies no rows and derivation gets its turn.
    auto copied = conn.execute(
        "INSERT OR IGNORE INTO install_mod_tags(install_id,tag_id) SELECT ?1,l.tag_id FROM install_mod_tags l JOIN "
        "mod_tags t ON t.id=l.tag_id WHERE l.install_id=?2 AND (?3 OR t.name_key<>?4)",
        {install.id, (*predecessor)->id, inherited_edit, other});
    if (!copied) return fail(std::move(copied.error()));
    // An edited predecessor without tags ends here too: its empty set is kept, and derived tags do
    // not bring back what was removed.
    if (*copied > 0 || inherited_edit) return true;
  }
  if (!*enabled) return true;
  std::vector<std::string> tags = proposed;
  // Last resort, when neither the block nor a predecessor gave tags. Categories are derived from
  // the name, mod type and file list, and the Other label is dropped, so the install may end up
  // with no tags at all.
  if (tags.empty()) {
    const auto files = parse_or_null(install.files);
    const std::string mod_type = text_member(metadata, "modType").value_or("");
    const std::string other_label(mod_category_row_or_english(locale).labels[kOtherColumn]);
    for (auto& label : derive_category_tags(locale, display.value_or(install.name), mod_type, files)) {
      if (label != other_label) tags.push_back(std::move(label));
    }
  }
  if (auto attached = attach_mod_tags_by_name(conn, install.id, install.game_id, tags); !attached) {
    return fail(std::move(attached.error()));
  }
  return true;
}

// Reads the candidate ids first, then judges each install by its stored name and tags. One failed
// read or insert fails the whole transaction.
Status backfill_organization_jobs(const db::ManagerDb& db) {
  return db.transaction([](db::Connection& conn) -> Status {
    const std::string locale = app_locale::read_app_locale(conn);
    auto candidates = conn.query_all(
        "SELECT installs.id FROM installs JOIN games g ON g.id=installs.game_id WHERE " + present_condition() +
            " AND NOT EXISTS(SELECT 1 FROM mod_organization_jobs j WHERE j.install_id=installs.id) ORDER BY "
            "installs.rowid",
        {}, [](const db::Row& row) { return row.get<std::string>(0); });
    if (!candidates) return fail(std::move(candidates.error()));
    for (const auto& id : *candidates) {
      struct Row {
        std::string name, metadata, files;
        std::optional<std::string> display;
        bool edited = false;
        std::optional<std::string> tags;
      };
      // The LEFT JOIN keeps installs without an organisation row, which then read as having no
      // display name and unedited tags. An install without tags gives an empty JSON array.
      auto row = conn.query_optional(
          "SELECT i.name,i.metadata_json,i.files_json,o.display_name,coalesce(o.tags_edited,0),(SELECT "
          "json_group_array(t.name) FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id WHERE l.install_id=i.id "
          "AND t.game_id=i.game_id) FROM installs i LEFT JOIN install_organizations o ON o.install_id=i.id WHERE i.id=?1",
          {id}, [](const db::Row& r) -> Result<Row> {
            Row out;
            auto name = r.get<std::string>(0);
            auto metadata = r.get<std::string>(1);
            auto files = r.get<std::string>(2);
            auto display = r.get<std::optional<std::string>>(3);
            auto edited = r.get<bool>(4);
            auto tags = r.get<std::optional<std::string>>(5);
            if (!name || !metadata || !files || !display || !edited || !tags) {
              return fail(AppError::db("organisation backfill row unreadable"));
            }
            return Row{*name, *metadata, *files, *display, *edited, *tags};
          });
      if (!row) return fail(std::move(row.error()));
      if (!*row) continue;
      const Row& r = **row;
      const json metadata = parse_or_null(r.metadata);
      const json organization = metadata.is_object() && metadata.contains("organization") ? metadata["organization"]
                                                                                          : json();
      // The stored name and tags are judged in the language they were written for, with the app
      // locale as fallback. A job created below still takes the app locale.
      const std::string row_locale = text_member(organization, "locale").value_or(locale);
      std::vector<std::string> tag_names;
      const json tags = parse_or_null(r.tags.value_or("[]"));
      // One element that is not a string discards the whole list, and the install then counts as
      // having no tags.
      if (tags.is_array() && std::all_of(tags.begin(), tags.end(), [](const json& t) { return t.is_string(); })) {
        for (const auto& t : tags) tag_names.push_back(t.get<std::string>());
      }
      // Decides whether the display name tells more than a category label. Say the install name
      // maps to label L: a display name other than L counts as named if it is trusted, while L
      // itself counts only if it differs from the install name and the metadata's displayName is
      // also L.
      bool named = false;
      if (r.display && is_trusted_display_name(*r.display)) {
        const auto relabelled = mod_category_label(r.name, row_locale);
        if (!relabelled || *relabelled != *r.display) {
          named = true;
        } else if (r.name != *r.display) {
          named = text_member(organization, "displayName") == r.display;
        }
      }
      const auto derived = derive_category_tags(row_locale, r.display.value_or(r.name),
                                                text_member(metadata, "modType").value_or(""), parse_or_null(r.files));
      // Shows whether the tags hold anything that derivation would not give. With derived tags A
      // and B, the set A, C goes beyond them, while A alone does not and still leads to a job. The
      // comparison is exact, including case.
      bool beyond_derived = false;
      for (const auto& name : tag_names) {
        if (std::find(derived.begin(), derived.end(), name) == derived.end()) beyond_derived = true;
      }
      const bool has_tags = !tag_names.empty();
      // Skipping needs a name as well as tags that are edited or go beyond the derived ones.
      // Edited tags count even when the set is empty, but without a proper name the install gets a
      // job anyway.
      if (named && (r.edited || (has_tags && (derived.empty() || beyond_derived)))) continue;
      if (auto job = conn.execute("INSERT INTO mod_organization_jobs(install_id,locale) VALUES (?1,?2)", {id, locale});
          !job) {
        return fail(std::move(job.error()));
      }
    }
    return {};
  });
}

// Other status changes pass through with a default outcome. A scheduling error is swallowed after
// the rollback, whereas a failure to open or release the savepoint is returned to the engine as an
// error.
transaction::CommitHook organization_commit_hook() {
  return [](db::Connection& conn, const transaction::StatusChange& change) -> Result<transaction::CommitOutcome> {
    transaction::CommitOutcome outcome;
    if (change.status != "committed") return outcome;
    // Scheduling may fail after inserting the job but before the tags; the savepoint removes that
    // partial work, so the install has no job row and stays a candidate for the backfill. ROLLBACK
    // TO undoes the changes but leaves the savepoint open, which is why a RELEASE follows it.
    if (auto begun = conn.execute_batch("SAVEPOINT install_organization"); !begun) return fail(std::move(begun.error()));
    auto scheduled = schedule_install_organization(conn, change.transaction_id);
    if (!scheduled) {
      // The files are in place and the commit must be recorded; the next backfill adds the job.
      (void)conn.execute_batch("ROLLBACK TO install_organization; RELEASE install_organization");
      logging::log(logging::Level::Warn, kLogTarget, "安装整理任务未能创建，提交仍然有效",
                   {{"transaction_id", change.transaction_id}, {"error", scheduled.error().display()}});
      return outcome;
    }
    if (auto released = conn.execute_batch("RELEASE install_organization"); !released) {
      return fail(std::move(released.error()));
    }
    // True only when a job was created, so a commit whose install already had one reports false.
    outcome.install_recorded = *scheduled;
    return outcome;
  };
}

}  // namespace vlm::mod_organizer
