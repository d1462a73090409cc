/*
 * Takes a folder from local preview through web search to registration as a game, with its
 * fingerprint as the thread between the steps. The preview returns a fingerprint, the search
 * demands that same value and seals it into the stored evidence, and the confirmation compares the
 * folder with the evidence again. The fingerprint is retaken around each slow or state-changing
 * step, so a folder that changes midway ends in an error. Both writing steps take the global
 * file-transaction lock first and the database transaction second, and retire the folder's earlier
 * searches in that transaction.
 */
#include "games/identity/identity.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/members.hpp"
#include "games/identity/search_result_writer.hpp"
#include "core/json/record.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "games/identity/directory_check.hpp"
#include "games/registry/binding.hpp"
#include "games/registry/identify.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "web/search/public_query.hpp"

namespace vlm::game_identity {

namespace {

// The wordings differ by stage, so the message alone tells at which check the folder was found
// changed.
constexpr std::string_view kDirectoryChangedText = "Directory changed";
constexpr std::string_view kChangedBeforeSearchText = "Directory changed before search";
constexpr std::string_view kChangedDuringSearchText = "搜索期间目录内容已变化，请重新检查并搜索";
constexpr std::string_view kChangedBeforeStorageText = "Directory changed before evidence storage";
constexpr std::string_view kSearchConfirmationText = "SEARCH_GAME_IDENTITY confirmation required";
constexpr std::string_view kConfirmConfirmationText = "CONFIRM_GAME_IDENTITY confirmation required";
constexpr std::string_view kInterruptedTransactionsText = "Resolve interrupted file transactions before registering a game";
constexpr std::string_view kOnlyAvailableText = "Only available search evidence can be confirmed";
constexpr std::string_view kInvalidIndexText = "Invalid candidate index";
constexpr std::string_view kChangedSinceSearchText = "目录内容已变化，请重新检查并搜索";
constexpr std::string_view kChangedDuringConfirmText = "Directory changed during confirmation";
// Written into new evidence and required of a stored search before it is reused. Evidence that
// carries no provider is registered under the legacy name below.
constexpr std::string_view kProvider = "bing";
constexpr std::string_view kLegacyProvider = "brave";

AppError invalid(std::string_view text) { return AppError::invalid(std::string(text)); }

// The caller's cancel or the program's end: a search either cuts short stores nothing and retires
// nothing, whatever the search brought back meanwhile (a script killed at the end reads as an
// unavailable search).
Status check_cancel(const std::stop_token& cancel) {
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());
  return {};
}

// The same fingerprint as `expected`, else `changed`.
Status fingerprint_unchanged(const storage_location::ManagedRoots& roots, std::string_view directory,
                             std::string_view expected, std::string_view changed) {
  // A failure to take the fingerprint keeps its own error; `changed` is used only when a
  // fingerprint was obtained and differs.
  auto again = fingerprint_game_directory(roots, directory);
  if (!again) return fail(std::move(again.error()));
  if (again->fingerprint != expected) return fail(invalid(changed));
  return {};
}

// The ordinary space is the one white-space character let through, and the caller still refuses it
// at either end of the name.
bool refused_name_char(char32_t c) {
  return is_refused_name_char(c) || (c != 0x20 && util::is_white_space_char(c)) || c == '/' || c == '\\';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_acceptable_confirmed_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The checks run on code points rather than bytes, so multi-byte white space and invisible
  // characters are seen whole. The empty name is already gone, which front() and back() rely on.
  const auto chars = util::code_points(name);
  if (util::is_white_space_char(chars.front()) || util::is_white_space_char(chars.back())) return false;
  if (std::ranges::any_of(chars, refused_name_char)) return false;
  // Refuses names that read as a drive path: "C:" and "C:Game" fail, while "C: The Game" passes
  // because a space follows the colon. The size test stands before name[2] so a two-byte name is
  // not read past its end.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':' && (name.size() == 2 || name[2] != ' ')) {
    return false;
  }
  return true;
}

Result<GameIdentityPreview> preview_game_identity(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                  std::string_view directory) {
  auto first = fingerprint_game_directory(roots, directory);
  if (!first) return fail(std::move(first.error()));
  // Identification works on the canonical path from the fingerprint, not on the caller's spelling
  // of it.
  auto candidate = games::identify_game_directory(db, first->root_path);
  if (!candidate) return fail(std::move(candidate.error()));
  // Identification reads the folder after the fingerprint was taken; the second look ensures that
  // the candidate and the fingerprint returned together describe the same state.
  if (auto same = fingerprint_unchanged(roots, directory, first->fingerprint, kDirectoryChangedText); !same) {
    return fail(same.error());
  }
  // A candidate named "Foo" suggests "Foo game". If the query rules refuse that text, the
  // suggestion is left empty and the preview still succeeds.
  std::string suggested = candidate->name + " game";
  if (!web_search::validate_public_search_query(suggested, kIdentitySearchCount)) suggested.clear();
  return GameIdentityPreview{first->root_path, first->fingerprint,   std::move(*candidate),
                             first->signals,   std::move(suggested), {std::string(kPreviewWarning)}};
}

// Nothing is written until the final transaction, so a failure or cancel before it leaves the
// folder's earlier searches valid. The database lock is not held during the web request.
Result<GameIdentitySearch> search_game_identity(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                const EvidenceKey& key, const web_search::WebSearchService* web,
                                                const IdentitySearchRequest& request, std::stop_token cancel) {
  if (auto stop = check_cancel(cancel); !stop) return fail(stop.error());
  if (request.confirmation != kSearchConfirmation) return fail(invalid(kSearchConfirmationText));
  auto query = web_search::validate_public_search_query(request.public_query, kIdentitySearchCount);
  if (!query) return fail(std::move(query.error()));
  auto current = fingerprint_game_directory(roots, request.directory);
  if (!current) return fail(std::move(current.error()));
  // The expected fingerprint is the one the caller got from a preview; a mismatch means the
  // approval was given for a different state of the folder.
  if (current->fingerprint != request.expected_fingerprint) return fail(invalid(kPreviewOutdatedText));
  const std::string& root = current->root_path;
  const std::string& fingerprint = current->fingerprint;

  if (auto stop = check_cancel(cancel); !stop) return fail(stop.error());
  std::optional<GameIdentitySearch> reusable;
  {
    // The scope of this lock ends before the folder is fingerprinted again or the web is asked,
    // and the evidence loader below needs it held.
    auto locked = db.lock();
    auto found = locked->query_optional(
        "SELECT id FROM game_identity_searches WHERE root_path=?1 AND fingerprint=?2 AND query=?3 AND invalidated=0 "
        "ORDER BY created_at DESC LIMIT 1",
        {root, fingerprint, *query}, [](const db::Row& row) { return row.get<std::string>(0); });
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      // A load error is deliberately not returned: an expired or unverifiable row only means no
      // reuse, so a search stored 25 hours ago leads to a new one. An answer without candidates is
      // not reused either, which lets the user retry.
      auto loaded = load_identity_search(locked.conn(), key, **found);
      if (loaded && loaded->provider == kProvider && loaded->status == records::GameIdentityStatus::Available &&
          !loaded->candidates.empty()) {
        reusable = std::move(*loaded);
      }
    }
  }
  if (auto stop = check_cancel(cancel); !stop) return fail(stop.error());
  // Reuse returns the stored record with its original id and creation time, so it does not extend
  // the evidence's lifetime.
  if (reusable) {
    if (auto same = fingerprint_unchanged(roots, request.directory, fingerprint, kDirectoryChangedText); !same) {
      return fail(same.error());
    }
    return std::move(*reusable);
  }
  if (auto same = fingerprint_unchanged(roots, request.directory, fingerprint, kChangedBeforeSearchText); !same) {
    return fail(same.error());
  }
  if (auto stop = check_cancel(cancel); !stop) return fail(stop.error());
  auto outcome = web_search::search_web(web, *query, kIdentitySearchCount, cancel);
  if (!outcome) return fail(std::move(outcome.error()));

  if (auto stop = check_cancel(cancel); !stop) return fail(stop.error());
  // Results are kept only if the folder stayed the same during the request, which can take a
  // while.
  if (auto same = fingerprint_unchanged(roots, request.directory, fingerprint, kChangedDuringSearchText); !same) {
    return fail(same.error());
  }
  GameIdentitySearch record;
  record.root_path = root;
  record.fingerprint = fingerprint;
  record.query = *query;
  // Any hit makes the search available; without hits the outcome's own status is kept. Such a
  // record is still stored, but it has no candidate that could be confirmed.
  record.status = outcome->hits.empty() ? outcome->status : records::GameIdentityStatus::Available;
  record.message = outcome->message;
  // Capped at the number the loader accepts; a longer list would be stored and then refused on
  // every read.
  for (std::size_t i = 0; i < outcome->hits.size() && i < kMaxCandidates; ++i) {
    const auto& hit = outcome->hits[i];
    // Positional initialisation in the order name, title, url, snippet; the hit's title serves as
    // both name and title.
    record.candidates.push_back({hit.title, hit.title, hit.url, hit.snippet});
  }
  // The time and provider must be set before sealing, since the tag covers them and a later change
  // would read as modified evidence.
  record.created_at = util::now_timestamp_offset();
  record.provider = std::string(kProvider);
  std::string base_id = "identity_" + util::new_uuid_v4();
  // Without its dashes the UUID is 32 digits, so the sealed id is 9 + 32 + 1 + 64 = 106 bytes,
  // within the loader's limit of 128.
  std::erase(base_id, '-');
  seal_identity_search(key, record, base_id);
  // Serialised after sealing, so the JSON holds the full id that the loader compares with the
  // row's id.
  const std::string evidence = json::write(record);
  if (auto size = check_identity_evidence(evidence, record.query); !size) return fail(size.error());

  if (auto stop = check_cancel(cancel); !stop) return fail(stop.error());
  // Taken before the database transaction, in the same order as in the confirmation; reversing it
  // in one place could deadlock the two.
  const auto global = storage_location::lock_global_state();
  if (auto same = fingerprint_unchanged(roots, request.directory, fingerprint, kChangedBeforeStorageText); !same) {
    return fail(same.error());
  }
  auto stored = db.transaction(
      [&](db::Connection& conn) -> Status {
        // Retiring must come before the insert: it matches by folder alone, whatever the query,
        // and would otherwise invalidate the new row too.
        auto retired = conn.execute("UPDATE game_identity_searches SET invalidated=1 WHERE root_path=?1", {root});
        if (!retired) return fail(std::move(retired.error()));
        auto inserted = conn.execute(
            "INSERT INTO game_identity_searches(id,root_path,fingerprint,query,evidence_json,created_at) "
            "VALUES(?1,?2,?3,?4,?5,?6)",
            {record.id, root, fingerprint, record.query, evidence, record.created_at});
        if (!inserted) return fail(std::move(inserted.error()));
        // The last look before the commit: a search cancelled now leaves no row and retires none.
        return check_cancel(cancel);
      },
      db::Transaction::Mode::Immediate);
  if (!stored) return fail(stored.error());
  return record;
}

// The folder comes from the sealed evidence, not from the request, which supplies only the search
// id, the candidate index and the chosen name. Any error returned inside the transaction undoes
// the registration.
Result<games::GameRecord> confirm_game_identity(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                const EvidenceKey& key, const IdentityConfirmation& request) {
  if (request.confirmation != kConfirmConfirmation) return fail(invalid(kConfirmConfirmationText));
  if (!is_acceptable_confirmed_name(request.name)) return fail(invalid(kBadGameNameText));
  const auto global = storage_location::lock_global_state();
  return db.transaction(
      [&](db::Connection& conn) -> Result<games::GameRecord> {
        // Loaded inside the transaction, so the search cannot be retired or replaced between this
        // check and the registration.
        auto search = load_identity_search(conn, key, request.search_id);
        if (!search) return fail(std::move(search.error()));
        auto interrupted = conn.query_scalar<bool>(
            "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN "
            "('applying','rolling_back','recovery_failed'))");
        if (!interrupted) return fail(std::move(interrupted.error()));
        if (*interrupted) return fail(invalid(kInterruptedTransactionsText));
        if (search->status != records::GameIdentityStatus::Available) return fail(invalid(kOnlyAvailableText));
        // The index is unsigned, so one comparison is enough: with five candidates 0 to 4 pass,
        // and with an empty list none does.
        if (request.candidate_index >= search->candidates.size()) return fail(invalid(kInvalidIndexText));
        if (auto same = fingerprint_unchanged(roots, search->root_path, search->fingerprint, kChangedSinceSearchText);
            !same) {
          return fail(same.error());
        }
        // The reference points into `search`, which must stay unmoved until the identity below is
        // built.
        const auto& chosen = search->candidates[request.candidate_index];
        // Records where the name came from: the user's chosen name beside the candidate's own
        // title, link and snippet, with the query and fingerprint they belong to. It stays marked
        // untrusted, as confirming a name does not verify the web text.
        const nlohmann::json identity = {
            {"searchId", search->id},    {"candidateIndex", request.candidate_index},
            {"name", request.name},      {"source", search->provider.value_or(std::string(kLegacyProvider))},
            {"url", chosen.url},         {"title", chosen.title},
            {"snippet", chosen.snippet}, {"confirmedAt", util::now_timestamp_offset()},
            {"query", search->query},    {"fingerprint", search->fingerprint},
            {"untrusted", true}};
        auto game = games::register_identified_game(conn, search->root_path, request.name, identity);
        if (!game) return fail(std::move(game.error()));
        // Checked again after registering, while the transaction is still open, so a folder that
        // changed meanwhile is not left registered.
        if (auto same = fingerprint_unchanged(roots, search->root_path, search->fingerprint, kChangedDuringConfirmText);
            !same) {
          return fail(same.error());
        }
        // The loader reads only rows that are not invalidated, so after the commit the same search
        // id cannot be confirmed a second time.
        auto retired = conn.execute("UPDATE game_identity_searches SET invalidated=1 WHERE root_path=?1",
                                    {search->root_path});
        if (!retired) return fail(std::move(retired.error()));
        return game;
      },
      db::Transaction::Mode::Immediate);
}

// Adds the candidate's members to an object that may already hold others, under the names and in
// the order its Record description gives.
void write_search_result_fields(nlohmann::ordered_json& object, const GameIdentityCandidate& candidate) {
  json::append_members(object, candidate);
}

}  // namespace vlm::game_identity
