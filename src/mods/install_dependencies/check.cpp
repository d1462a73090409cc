/*
 * Judges declared dependencies against the install rows of one game. check_declared_dependencies
 * validates the request, takes the database lock and tests the scope and the replaced install;
 * find_dependency_records then prepares empty index entries for the declared ids, fills them in a
 * single pass over the rows and has classify_dependency judge each declaration from the counts.
 * The helpers that take a connection do not lock, so their caller must hold the lock throughout. A
 * cancelled check gives an error, not a partial list.
 */
#include "mods/install_dependencies/check.hpp"

#include <algorithm>

#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "mods/installs/install_status.hpp"

namespace vlm::install_dependencies {
namespace {

using records::CheckReason;
using records::DependencyCheck;
using records::DependencyMatch;
using records::DependencyStatus;
using records::DependencyType;
using records::ModDependency;

constexpr std::size_t kMaxFileNameBytes = 255;

// The id columns are cut to 33 bytes in SQL, so a longer id can never pass the 32-character rule
// and a game with huge records still costs little memory. Reading them as blobs keeps any NUL byte
// visible to the id rule instead of ending the text early.
std::string records_query() {
  // The outer CASE settles json_valid before the JSON functions run, because SQLite raises an
  // error on malformed JSON and one bad row would end the whole query. Ids that are not JSON text
  // come out as NULL.
  const auto id_column = [](std::string_view key, bool needs_source) {
    std::string condition = "json_type(metadata_json,'$.downloadOrigin." + std::string(key) + "')='text'";
    // Testing the source in one of the two columns is enough, since a row lacking either id is
    // dropped as a whole.
    if (needs_source) condition = "json_extract(metadata_json,'$.downloadOrigin.sourceId')='modrinth' AND " + condition;
    return "CASE WHEN source='modrinth' AND json_valid(metadata_json) THEN (CASE WHEN " + condition +
           " THEN substr(CAST(json_extract(metadata_json,'$.downloadOrigin." + std::string(key) +
           "') AS BLOB),1,33) END) END";
  };
  // The text ends in AND so that the caller can append its own condition on ?2. Rows from other
  // sources have NULL for the status and both ids.
  return "SELECT id, CASE WHEN source='modrinth' THEN " + std::string(installs::install_status_sql) + " END, " +
         id_column("projectId", true) + ", " + id_column("versionId", false) + " FROM installs WHERE game_id=?1 AND ";
}

struct RecordRow {
  std::string install_id;
  std::string status;
  std::string project_id;
  std::string version_id;
};

// Keeps a NULL column apart from an empty blob, and copies by length so that an inner NUL byte
// survives.
std::optional<std::string> blob_text(const std::optional<db::Blob>& blob) {
  if (!blob) return std::nullopt;
  return std::string(blob->begin(), blob->end());
}

// The row when it qualifies: a live Modrinth install with both ids in source-id form.
Result<std::optional<RecordRow>> read_dependency_record_row(const db::Row& row) {
  auto id = row.get<std::string>(0);
  if (!id) return fail(id.error());
  auto status = row.get<std::optional<std::string>>(1);
  if (!status) return fail(status.error());
  auto project = row.get<std::optional<db::Blob>>(2);
  if (!project) return fail(project.error());
  auto version = row.get<std::optional<db::Blob>>(3);
  if (!version) return fail(version.error());
  const auto project_id = blob_text(*project);
  const auto version_id = blob_text(*version);
  // A NULL status equals neither word, so a live row is also one whose status may be dereferenced
  // below.
  const bool live = *status == "enabled" || *status == "partially_restored";
  if (!live || !project_id || !version_id || !is_source_id(*project_id) || !is_source_id(*version_id)) {
    // An empty optional means skip this row, while an error ends the read. Installs that do not
    // qualify must not make the check fail.
    return std::optional<RecordRow>();
  }
  return std::optional<RecordRow>(RecordRow{std::move(*id), std::move(**status), *project_id, *version_id});
}

bool valid_file_name(std::string_view name) {
  // The length limit counts bytes, not characters: 85 three-byte characters fill the 255 exactly
  // and 86 are too many.
  return util::has_non_white_space(name) && name.size() <= kMaxFileNameBytes && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos && util::is_valid_utf8(name) &&
         !util::contains_control_character(name);
}

// Source ids hold only letters and digits, so the NUL cannot occur inside one. The pairs (ab, c)
// and (a, bc) get different keys, where plain joining would give abc for both.
std::string pair_key(std::string_view project_id, std::string_view version_id) {
  std::string key(project_id);
  key += '\0';
  key += version_id;
  return key;
}

// Keeps the list sorted by install id and at most kMaxMatchesPerCheck long.
void insert_match(std::vector<DependencyMatch>& matches, const RecordRow& row) {
  // The query sets no order, so each row finds its place by binary search. With a, c, d, e held, b
  // gets index 1, e is dropped and a, b, c, d remain; f would get index 4 and be ignored.
  const auto position = std::ranges::lower_bound(matches, row.install_id, {}, &DependencyMatch::install_id);
  // An index is kept because pop_back can invalidate the iterator when it points at the last
  // element.
  const auto index = static_cast<std::size_t>(position - matches.begin());
  if (index >= kMaxMatchesPerCheck) return;
  if (matches.size() == kMaxMatchesPerCheck) matches.pop_back();
  matches.insert(matches.begin() + static_cast<std::ptrdiff_t>(index),
                 DependencyMatch{row.install_id, row.project_id, row.version_id, row.status});
}

Result<RecordIndexes> build_indexes(std::span<const ModDependency> declarations) {
  // Only declared ids get an entry, so memory follows the declarations and not the number of
  // installs. try_emplace leaves an existing entry alone, so repeated declarations share one.
  RecordIndexes indexes;
  for (const ModDependency& declaration : declarations) {
    // Embedded dependencies are answered without counts, so their ids need no entry.
    if (declaration.dependency_type == DependencyType::Embedded) continue;
    if (declaration.project_id) indexes.by_project.try_emplace(*declaration.project_id);
    if (declaration.version_id) indexes.by_version.try_emplace(*declaration.version_id);
    if (declaration.project_id && declaration.version_id) {
      indexes.by_pair.try_emplace(pair_key(*declaration.project_id, *declaration.version_id));
    }
  }
  return indexes;
}

Status for_each_record(db::Connection& conn, std::string_view game_id, std::string_view id_condition,
                       const std::optional<std::string>& install_id, const std::stop_token* cancel,
                       const std::function<void(RecordRow&&)>& visit) {
  // The bound install id is ?2 in the appended condition. Rows that do not qualify are passed over
  // without calling `visit`, and a null `cancel` means the read cannot be stopped.
  auto statement = conn.prepare(records_query() + std::string(id_condition));
  if (!statement) return fail(statement.error());
  return statement->for_each({std::string(game_id), install_id}, [&](const db::Row& row) -> Status {
    if (cancel != nullptr && cancel->stop_requested()) return fail(AppError::cancelled());
    auto record = read_dependency_record_row(row);
    if (!record) return fail(record.error());
    if (*record) visit(std::move(**record));
    return {};
  });
}

}  // namespace

bool is_request_id(std::string_view text) {
  return !text.empty() && text.size() <= kMaxRequestIdBytes && util::is_valid_utf8(text) &&
         !util::contains_control_character(text);
}

bool is_source_id(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::ranges::all_of(text, [](char c) {
    // Written as plain ranges so that the answer does not depend on the locale, as isalnum would.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool validate_dependency_declarations(std::span<const ModDependency> declarations) {
  if (declarations.size() > kMaxDeclarations) return false;
  return std::ranges::all_of(declarations, [](const ModDependency& d) {
    if (!d.project_id && !d.version_id && !d.file_name) return false;
    if (d.project_id && !is_source_id(*d.project_id)) return false;
    if (d.version_id && !is_source_id(*d.version_id)) return false;
    return !d.file_name || valid_file_name(*d.file_name);
  });
}

Status check_dependency_scope(db::Connection& conn, std::string_view game_id, bool check_pending) {
  auto exists = conn.query_one("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)", {std::string(game_id)},
                               [](const db::Row& row) { return row.get<bool>(0); });
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(AppError::not_found(std::string(kGameNotRegisteredText)));
  if (!check_pending) return {};
  // The query has no game filter, so a transaction of another game blocks the check as well. One
  // that is merely planned does not.
  auto pending = conn.query_one(
      "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed'))", {},
      [](const db::Row& row) { return row.get<bool>(0); });
  if (!pending) return fail(pending.error());
  if (*pending) return fail(AppError::conflict(std::string(kPendingTransactionText)));
  return {};
}

Status check_replaced_install(db::Connection& conn, std::string_view game_id, const std::optional<std::string>& install_id,
                              const std::optional<ExpectedOrigin>& expected) {
  // Without an install id nothing is being replaced, which passes.
  if (!install_id) return {};
  std::optional<RecordRow> found;
  // Uses the same row filter as the dependency search. An install that is missing, belongs to
  // another game or has no usable ids leaves `found` empty and ends in the same conflict as a
  // changed one.
  auto read = for_each_record(conn, game_id, "id=?2", install_id, nullptr, [&](RecordRow&& row) { found = std::move(row); });
  if (!read) return read;
  // Stricter than the row filter: a partially restored install qualifies as a record but not as
  // one to replace.
  bool fits = found && found->status == "enabled";
  // With an expected origin of project P on version 2, an install of P on version 1 fits; P
  // already on version 2 or another project does not.
  if (fits && expected) fits = found->project_id == expected->project_id && found->version_id != expected->version_id;
  if (!fits) return fail(AppError::conflict(std::string(kReplacedVersionChangedText)));
  return {};
}

DependencyCheck classify_dependency(const ModDependency& declaration, const RecordIndexes& indexes) {
  DependencyCheck check{declaration, DependencyStatus::NotRecorded, std::nullopt, {}, 0};
  if (declaration.dependency_type == DependencyType::Embedded) {
    check.status = DependencyStatus::Embedded;
    return check;
  }
  // Records are matched by ids only, so a declaration that gives just a file name can be neither
  // confirmed nor ruled out.
  if (!declaration.project_id && !declaration.version_id) {
    check.status = DependencyStatus::Unconfirmed;
    check.reason = CheckReason::FileReference;
    return check;
  }
  const auto entry = [](const auto& index, const std::optional<std::string>& key) -> const IndexEntry* {
    if (!key) return nullptr;
    const auto found = index.find(*key);
    return found == index.end() ? nullptr : &found->second;
  };
  const IndexEntry* project = entry(indexes.by_project, declaration.project_id);
  const IndexEntry* version = entry(indexes.by_version, declaration.version_id);
  const IndexEntry* both = declaration.project_id && declaration.version_id
                               ? entry(indexes.by_pair, pair_key(*declaration.project_id, *declaration.version_id))
                               : nullptr;
  // Records hitting the project, the version and both. A record that hits the pair also hits the
  // other two, so b never exceeds p or v and the subtraction below cannot wrap.
  const std::uint64_t p = project ? project->hits : 0;
  const std::uint64_t v = version ? version->hits : 0;
  const std::uint64_t b = both ? both->hits : 0;

  // A record with both declared ids sits in both lists; sorting and unique by install id leave it
  // once.
  for (const IndexEntry* source : {project, version}) {
    if (source != nullptr) check.matches.insert(check.matches.end(), source->matches.begin(), source->matches.end());
  }
  std::ranges::sort(check.matches, {}, &DependencyMatch::install_id);
  const auto duplicates = std::ranges::unique(check.matches, {}, &DependencyMatch::install_id);
  check.matches.erase(duplicates.begin(), duplicates.end());
  // Each list holds its smallest install ids up to the same limit, so the smallest ones of the
  // union are present before the cut. Callers must take the total from match_count, which can be
  // larger than this list.
  if (check.matches.size() > kMaxMatchesPerCheck) check.matches.resize(kMaxMatchesPerCheck);
  // Records in both groups are counted once: two installs of the project, one of them on the
  // declared version, give 2 + 1 - 1 = 2.
  check.match_count = p + v - b;

  // b < v means that some record has the declared version under another project. This has to come
  // before the counts: with p=0, v=1, b=0 the single match would otherwise end as RecordedExact. A
  // declaration without a project has no pair, so its b is 0 and proves nothing.
  if (declaration.project_id && b < v) {
    check.status = DependencyStatus::Unconfirmed;
    check.reason = CheckReason::InconsistentIds;
  } else if (check.match_count == 0) {
    check.status = DependencyStatus::NotRecorded;
  } else if (check.match_count >= 2) {
    check.status = DependencyStatus::Unconfirmed;
    check.reason = CheckReason::AmbiguousRecords;
  } else if (check.matches.front().status == "partially_restored") {
    // Exactly one record is left from this branch on, so `matches` has a front element.
    check.status = DependencyStatus::Unconfirmed;
    check.reason = CheckReason::PartialInstall;
  } else if (!declaration.version_id) {
    check.status = DependencyStatus::RecordedProject;
  } else {
    // With p=1, v=0, b=0 the project is there on another version. When only a version was
    // declared, the single match was found by that version and is exact.
    check.status = *declaration.version_id == check.matches.front().version_id ? DependencyStatus::RecordedExact
                                                                               : DependencyStatus::DifferentVersion;
  }
  return check;
}

Result<std::vector<DependencyCheck>> find_dependency_records(db::Connection& conn, std::string_view game_id,
                                                             std::span<const ModDependency> declarations,
                                                             const std::optional<std::string>& excluded,
                                                             const std::stop_token& cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto indexes = build_indexes(declarations);
  if (!indexes) return fail(indexes.error());
  // Embedded and file-only declarations leave these maps empty and the query is skipped. The pair
  // map needs no test, as it is filled only together with the other two.
  if (!indexes->by_project.empty() || !indexes->by_version.empty()) {
    // IS NOT treats NULL as a value, so with nothing excluded every row stays; `!=` would give
    // NULL for each row and drop them all.
    auto read = for_each_record(conn, game_id, "id IS NOT ?2", excluded, &cancel, [&](RecordRow&& row) {
      if (auto found = indexes->by_project.find(row.project_id); found != indexes->by_project.end()) {
        ++found->second.hits;
        insert_match(found->second.matches, row);
      }
      if (auto found = indexes->by_version.find(row.version_id); found != indexes->by_version.end()) {
        ++found->second.hits;
        insert_match(found->second.matches, row);
      }
      if (auto found = indexes->by_pair.find(pair_key(row.project_id, row.version_id)); found != indexes->by_pair.end()) {
        // Pair entries only count; the matching records are already held by the project and
        // version entries.
        ++found->second.hits;
      }
    });
    if (!read) return fail(read.error());
  }
  std::vector<DependencyCheck> checks;
  checks.reserve(declarations.size());
  // Runs after the whole read, because a count is final only then. Repeated declarations each get
  // their own check.
  for (const ModDependency& declaration : declarations) checks.push_back(classify_dependency(declaration, *indexes));
  return checks;
}

Result<records::DependencyCheckResult> check_declared_dependencies(const db::ManagerDb& db,
                                                                   const records::CheckRequest& request,
                                                                   const std::stop_token& cancel) {
  // Done before locking, so a malformed request neither waits for the database nor reaches it.
  const bool valid = is_request_id(request.game_id) &&
                     (!request.replace_install_id || is_request_id(*request.replace_install_id)) &&
                     (!request.dependencies || validate_dependency_declarations(*request.dependencies));
  if (!valid) return fail(AppError::invalid(std::string(kMalformedRequestText)));
  if (cancel.stop_requested()) return fail(AppError::cancelled());

  // Held to the end, so that the records read cannot change under the check.
  auto locked = db.lock();
  // Pending transactions matter only when records will be read, so a request without declarations
  // needs just a registered game.
  const bool with_declarations = request.dependencies && !request.dependencies->empty();
  if (auto s = check_dependency_scope(locked.conn(), request.game_id, with_declarations); !s) return fail(s.error());

  // `checks` stays unset when the request carries no dependency list and becomes an empty list
  // when the list is empty, so the two cases can be told apart.
  records::DependencyCheckResult result{request.game_id, std::nullopt, std::nullopt};
  if (!request.dependencies) return result;
  if (request.dependencies->empty()) {
    result.checks.emplace();
    return result;
  }
  // Tested under the same lock as the search, so the install that is left out is the one that was
  // tested. Leaving it out keeps the outgoing version from counting as a recorded dependency.
  if (request.replace_install_id) {
    if (auto s = check_replaced_install(locked.conn(), request.game_id, request.replace_install_id, std::nullopt); !s) {
      return fail(s.error());
    }
    result.excluded_install_id = request.replace_install_id;
  }
  auto checks = find_dependency_records(locked.conn(), request.game_id, *request.dependencies, request.replace_install_id,
                                        cancel);
  if (!checks) return fail(checks.error());
  // The test per row does not run after the last row, or when no query was needed, so cancellation
  // is looked at once more before the result is filled.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  result.checks = std::move(*checks);
  return result;
}

}  // namespace vlm::install_dependencies
