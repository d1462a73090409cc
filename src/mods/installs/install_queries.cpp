/*
 * Answers narrow questions about installs and their file transactions by binding ids to the fixed
 * SQL below and converting the row found. Lookups of one text column go through one_text, the two
 * replacement links through one_link, and yes/no questions are an EXISTS read as one scalar.
 * Nothing is written or cached here, so an answer holds only for the moment of the call, and a
 * caller that combines several must keep the database lock across them. Two functions splice in
 * install_status_sql, so a change to that expression reaches them too.
 */
#include "mods/installs/install_queries.hpp"

#include "mods/installs/install_status.hpp"

namespace vlm::installs {
namespace {

// File transaction states that a crash or a running command left unresolved.
#define VLM_UNRESOLVED "('applying','rolling_back','recovery_failed')"
// Has no install filter: one unresolved transaction anywhere in the database makes it true,
// whichever install is asked about. It needs no alias or parameter, so both queries that embed it
// can take it as it stands.
#define VLM_UNRESOLVED_EXISTS "EXISTS(SELECT 1 FROM file_transactions WHERE status IN " VLM_UNRESOLVED ")"
// Newest: the transaction's creation time, then its row order.
#define VLM_NEWEST " ORDER BY t.created_at DESC, t.rowid DESC LIMIT 1"

constexpr std::string_view kGameIdSql = "SELECT game_id FROM installs WHERE id=?1";
constexpr std::string_view kFilesJsonSql = "SELECT files_json FROM installs WHERE id=?1";
// Considers committed transactions only, so an install whose later install action was rolled back
// still answers its earlier committed one. VLM_NEWEST sorts by the alias t, which a query that
// appends it must give to file_transactions.
constexpr std::string_view kNewestInstallSql =
    "SELECT l.transaction_id FROM install_transactions l JOIN file_transactions t ON t.id=l.transaction_id "
    "WHERE l.install_id=?1 AND l.action='install' AND t.status='committed'" VLM_NEWEST;
// Counts the install actions whatever their status: one committed and one rolled back make
// count(*) 2, so no row comes back, though kNewestInstallSql would still find the committed one.
// With a count of 1, min() just returns that single row's value.
constexpr std::string_view kSoleInstallSql =
    "SELECT min(l.transaction_id) FROM install_transactions l JOIN file_transactions t ON t.id=l.transaction_id "
    "WHERE l.install_id=?1 AND l.action='install' GROUP BY l.install_id "
    "HAVING count(*)=1 AND min(t.status)='committed' AND min(t.game_id)=?2";
constexpr std::string_view kUnresolvedSql = "SELECT " VLM_UNRESOLVED_EXISTS;
constexpr std::string_view kUninstallBlockedSql =
    "SELECT " VLM_UNRESOLVED_EXISTS
    " OR EXISTS(SELECT 1 FROM install_transactions l JOIN file_transactions t "
    "ON t.id=l.transaction_id WHERE l.install_id=?1 AND l.action='uninstall' AND t.status='committed')";
// Selects the transaction first and the other install second, the order one_link reads.
// kReplacementMadeSql is its mirror image, with the two install columns swapped.
constexpr std::string_view kReplacedBySql =
    "SELECT r.transaction_id,r.replacement_install_id FROM install_replacements r JOIN file_transactions t "
    "ON t.id=r.transaction_id WHERE r.replaced_install_id=?1 AND t.status='committed'" VLM_NEWEST;
constexpr std::string_view kReplacementMadeSql =
    "SELECT r.transaction_id,r.replaced_install_id FROM install_replacements r JOIN file_transactions t "
    "ON t.id=r.transaction_id WHERE r.replacement_install_id=?1 AND t.status='committed'" VLM_NEWEST;
constexpr std::string_view kInstallActionSql =
    "SELECT install_id FROM install_transactions WHERE transaction_id=?1 AND action='install'";
constexpr std::string_view kUninstallActionSql =
    "SELECT install_id FROM install_transactions WHERE transaction_id=?1 AND action='uninstall'";
constexpr std::string_view kReplacementPairSql =
    "SELECT replaced_install_id,replacement_install_id FROM install_replacements WHERE transaction_id=?1";
// Follows the link whatever its action, so an uninstall transaction answers for its install just
// as the installing one does.
constexpr std::string_view kRemovedMissingSql =
    "SELECT EXISTS(SELECT 1 FROM install_transactions l JOIN install_missing_removals m ON m.install_id=l.install_id "
    "WHERE l.transaction_id=?1)";
// A replacement that is still unresolved may yet stand, so it counts like a committed one; once it
// is rolled back, it no longer makes the install count as replaced.
constexpr std::string_view kReplacedSql =
    "SELECT EXISTS(SELECT 1 FROM install_transactions l JOIN install_replacements r ON "
    "r.replaced_install_id=l.install_id JOIN file_transactions t ON t.id=r.transaction_id "
    "WHERE l.transaction_id=?1 AND t.status IN ('committed','applying','rolling_back','recovery_failed'))";
// The cast makes length() count bytes; on text it counts characters. With a cap of 10, six
// two-byte characters would pass as length 6 but are held back as 12 bytes. A CASE without ELSE
// yields NULL, so an oversized text is never handed to the caller while the row and its root still
// are.
constexpr std::string_view kFilesCappedSql =
    "SELECT COALESCE(install_root,''),CASE WHEN length(CAST(files_json AS BLOB))<=?3 THEN files_json END "
    "FROM installs WHERE id=?1 AND game_id=?2";

// Continues the status expression, which forms the left side of IN. It names installs.id and
// installs.game_id, so the host query must select from installs without an alias. A managed-list
// mark hides the install only when both the game and the item id match.
constexpr std::string_view kPresentWrapper =
    " IN ('enabled','disabled','installed','partially_restored') AND NOT EXISTS(SELECT 1 FROM "
    "install_missing_removals m WHERE m.install_id=installs.id) AND NOT EXISTS(SELECT 1 FROM removed_mod_items r "
    "WHERE r.game_id=installs.game_id AND r.kind='install' AND r.item_id=installs.id)";

Result<std::optional<std::string>> one_text(db::Connection& conn, std::string_view sql, const db::Params& params) {
  return conn.query_optional(sql, params, [](const db::Row& row) { return row.get<std::string>(0); });
}

Result<std::optional<ReplacementLink>> one_link(db::Connection& conn, std::string_view sql, std::string_view id) {
  return conn.query_optional(sql, {std::string(id)}, [](const db::Row& row) -> Result<ReplacementLink> {
    auto transaction = row.get<std::string>(0);
    if (!transaction) return fail(std::move(transaction.error()));
    auto other = row.get<std::string>(1);
    if (!other) return fail(std::move(other.error()));
    return ReplacementLink{std::move(*transaction), std::move(*other)};
  });
}

}  // namespace

std::string build_install_status_sql() {
  std::string status(install_status_sql);
  // This is the tail of install_status_sql, the fallback to the stored status. A bare column name
  // there becomes ambiguous once the host query joins another table with a status column, such as
  // file_transactions. The text must match exactly: if that tail is reworded, nothing is replaced
  // and the name stays unqualified.
  constexpr std::string_view kStored = "ELSE status END";
  constexpr std::string_view kQualified = "ELSE installs.status END";
  for (auto at = status.find(kStored); at != std::string::npos; at = status.find(kStored, at + kQualified.size())) {
    status.replace(at, kStored.size(), kQualified);
  }
  // The outer parentheses keep the chain of ANDs whole when a caller puts the condition beside an
  // OR or after a NOT.
  return "(" + status + std::string(kPresentWrapper) + ")";
}

Result<std::optional<std::string>> read_install_game_id(db::Connection& conn, std::string_view install_id) {
  return one_text(conn, kGameIdSql, {std::string(install_id)});
}

Result<std::optional<std::string>> read_install_files_json(db::Connection& conn, std::string_view install_id) {
  return one_text(conn, kFilesJsonSql, {std::string(install_id)});
}

Result<std::optional<std::string>> newest_committed_install_transaction(db::Connection& conn, std::string_view install_id) {
  return one_text(conn, kNewestInstallSql, {std::string(install_id)});
}

Result<std::optional<std::string>> sole_committed_install_transaction(db::Connection& conn, std::string_view install_id,
                                                                      std::string_view game_id) {
  return one_text(conn, kSoleInstallSql, {std::string(install_id), std::string(game_id)});
}

Result<bool> unresolved_transaction_exists(db::Connection& conn) { return conn.query_scalar<bool>(kUnresolvedSql); }

Result<bool> install_uninstall_blocked(db::Connection& conn, std::string_view install_id) {
  return conn.query_scalar<bool>(kUninstallBlockedSql, {std::string(install_id)});
}

Result<std::optional<ReplacementLink>> newest_replacement_of(db::Connection& conn, std::string_view install_id) {
  return one_link(conn, kReplacedBySql, install_id);
}

Result<std::optional<ReplacementLink>> newest_replacement_by(db::Connection& conn, std::string_view install_id) {
  return one_link(conn, kReplacementMadeSql, install_id);
}

Result<std::optional<std::string>> install_of_install_transaction(db::Connection& conn, std::string_view transaction_id) {
  return one_text(conn, kInstallActionSql, {std::string(transaction_id)});
}

Result<std::optional<std::string>> install_of_uninstall_transaction(db::Connection& conn, std::string_view transaction_id) {
  return one_text(conn, kUninstallActionSql, {std::string(transaction_id)});
}

Result<std::optional<ReplacementPair>> replacement_of_transaction(db::Connection& conn, std::string_view transaction_id) {
  return conn.query_optional(kReplacementPairSql, {std::string(transaction_id)},
                             [](const db::Row& row) -> Result<ReplacementPair> {
                               auto replaced = row.get<std::string>(0);
                               if (!replaced) return fail(std::move(replaced.error()));
                               auto replacement = row.get<std::string>(1);
                               if (!replacement) return fail(std::move(replacement.error()));
                               return ReplacementPair{std::move(*replaced), std::move(*replacement)};
                             });
}

Result<bool> transaction_install_removed_missing(db::Connection& conn, std::string_view transaction_id) {
  return conn.query_scalar<bool>(kRemovedMissingSql, {std::string(transaction_id)});
}

Result<bool> transaction_install_replaced(db::Connection& conn, std::string_view transaction_id) {
  return conn.query_scalar<bool>(kReplacedSql, {std::string(transaction_id)});
}

Result<std::optional<std::string>> linked_install_status(db::Connection& conn, std::string_view install_id,
                                                         std::string_view game_id) {
  // The EXISTS on the install link also settles the CASE inside install_status_sql: a row that
  // passes has a transaction, so the answer is always derived and never the stored status.
  const std::string sql = "SELECT " + std::string(install_status_sql) +
                          " FROM installs WHERE id=?1 AND game_id=?2 AND EXISTS(SELECT 1 FROM install_transactions "
                          "l WHERE l.install_id=installs.id AND l.action='install')";
  return one_text(conn, sql, {std::string(install_id), std::string(game_id)});
}

Result<std::optional<InstallFilesRecord>> read_install_files_capped(db::Connection& conn, std::string_view install_id,
                                                                    std::string_view game_id, std::int64_t max_bytes) {
  return conn.query_optional(kFilesCappedSql, {std::string(install_id), std::string(game_id), max_bytes},
                             [](const db::Row& row) -> Result<InstallFilesRecord> {
                               auto root = row.get<std::string>(0);
                               if (!root) return fail(std::move(root.error()));
                               // Over the cap the record comes back without its files, which
                               // callers can tell apart from the empty optional that means the
                               // game has no such install.
                               auto files = row.get<std::optional<std::string>>(1);
                               if (!files) return fail(std::move(files.error()));
                               return InstallFilesRecord{std::move(*root), std::move(*files)};
                             });
}

}  // namespace vlm::installs
