/*
 * Reads install, snapshot and restore history from the database and checks recorded facts before
 * other code relies on them. The query helpers run on the connection they are given and take no
 * lock themselves. The check before an apply takes the database lock for its one read and then
 * runs the registered hooks without it. The manifest check works on disk and compares the file
 * with the game and folder the caller names.
 */
#include "files/transaction/queries.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "files/transaction/path_rules.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallMismatchText = "安装清单、复制计划与事务日志无法对应";
constexpr std::string_view kManifestMismatchText = "快照清单与登记记录不一致";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::size_t kManifestBufferBytes = 8192;

Result<std::string> text_column(const db::Row& row, int index) { return row.get<std::string>(index); }

// Reads from the descriptor's current position until read returns 0. The buffer size sets the step
// and not a limit: 20000 bytes may arrive as 8192, 8192 and 3616. A read interrupted by a signal
// is repeated.
Result<std::string> read_whole(int fd, std::string_view display) {
  std::string text;
  char buffer[kManifestBufferBytes];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, display));
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

Result<std::string> game_root_path(db::Connection& conn, std::string_view game_id) {
  return conn.query_one("SELECT root_path FROM games WHERE id=?1", {game_id},
                        [](const db::Row& row) { return text_column(row, 0); });
}

Result<std::vector<std::string>> committed_snapshot_paths(db::Connection& conn, std::string_view game_id) {
  // The inner joins leave out snapshots that have no linked transaction or whose linked
  // transaction is not committed. Newest come first.
  return conn.query_all(
      "SELECT s.path FROM snapshots s\nJOIN snapshot_transactions l ON l.snapshot_id=s.id\nJOIN file_transactions f ON "
      "f.id=l.transaction_id\nWHERE s.game_id=?1 AND f.status='committed' ORDER BY s.created_at DESC",
      {game_id}, [](const db::Row& row) { return text_column(row, 0); });
}

Result<std::vector<std::pair<std::string, std::string>>> restored_uninstall_files(db::Connection& conn,
                                                                                  std::string_view transaction_id) {
  // Goes from the restoring transaction to its trash items, and from each item to the uninstall
  // that put it there. Items trashed by something other than a committed uninstall drop out. Each
  // pair is install id, then original path.
  return conn.query_all(
      "SELECT a.install_id,t.original_path FROM trash_restore_links r\nJOIN trash_items t ON t.id=r.item_id\nJOIN "
      "install_transactions a ON a.transaction_id=t.transaction_id AND a.action='uninstall'\nJOIN file_transactions u ON "
      "u.id=a.transaction_id AND u.status='committed'\nWHERE r.transaction_id=?1",
      {transaction_id}, [](const db::Row& row) -> Result<std::pair<std::string, std::string>> {
        auto install = text_column(row, 0);
        if (!install) return fail(std::move(install.error()));
        auto original = text_column(row, 1);
        if (!original) return fail(std::move(original.error()));
        return std::pair{std::move(*install), std::move(*original)};
      });
}

Result<std::optional<InstallHistoryRow>> committed_install_transaction(db::Connection& conn, std::string_view install_id,
                                                                       std::string_view game_id) {
  // Game and status stand in HAVING so that the count covers all install rows of the id. With one
  // committed and one failed row the count is 2 and nothing is returned; in WHERE, the failed row
  // would vanish first and the other would pass. A group of one row also makes the plain columns
  // unambiguous.
  return conn.query_optional(
      "SELECT f.id,f.plan_json,f.journal_json FROM install_transactions a\nJOIN file_transactions f ON "
      "f.id=a.transaction_id\nWHERE a.install_id=?1 AND a.action='install'\nGROUP BY a.install_id HAVING count(*)=1 AND "
      "f.game_id=?2 AND f.status='committed'",
      {install_id, game_id}, [](const db::Row& row) -> Result<InstallHistoryRow> {
        auto id = text_column(row, 0);
        auto plan = text_column(row, 1);
        auto journal = text_column(row, 2);
        if (!id) return fail(std::move(id.error()));
        if (!plan) return fail(std::move(plan.error()));
        if (!journal) return fail(std::move(journal.error()));
        return InstallHistoryRow{std::move(*id), std::move(*plan), std::move(*journal)};
      });
}

Result<std::optional<InstallTransactionRow>> read_install_transaction_row(db::Connection& conn,
                                                                          std::string_view transaction_id) {
  // The left join keeps installs that replaced nothing; their third column is NULL, hence the
  // optional read below. Transactions of kind kKindLibraryInstall give no row.
  return conn.query_optional(
      "SELECT i.install_id,i.action,r.replaced_install_id FROM install_transactions i\nJOIN file_transactions f ON "
      "f.id=i.transaction_id\nLEFT JOIN install_replacements r ON r.transaction_id=i.transaction_id\nWHERE "
      "i.transaction_id=?1 AND f.kind<>?2",
      {transaction_id, kKindLibraryInstall}, [](const db::Row& row) -> Result<InstallTransactionRow> {
        auto install = text_column(row, 0);
        auto action = text_column(row, 1);
        auto replaced = row.get<std::optional<std::string>>(2);
        if (!install) return fail(std::move(install.error()));
        if (!action) return fail(std::move(action.error()));
        if (!replaced) return fail(std::move(replaced.error()));
        return InstallTransactionRow{std::move(*install), std::move(*action), std::move(*replaced)};
      });
}

Status check_install_transaction_before_apply(const TransactionContext& ctx, std::string_view transaction_id,
                                              const records::FilePlan& plan) {
  std::optional<InstallTransactionRow> row;
  {
    // The row is copied out and the lock released before the hooks run, so a check can query the
    // database through ctx itself.
    auto guard = ctx.db.lock();
    auto read = read_install_transaction_row(guard.conn(), transaction_id);
    if (!read) return fail(std::move(read.error()));
    row = std::move(*read);
  }
  // No row means that there is nothing for the install checks to judge, and the apply may go on.
  if (!row || !ctx.hooks) return {};
  for (const auto& check : ctx.hooks->install_checks()) {
    if (auto ok = check(ctx, *row, plan); !ok) return ok;
  }
  return {};
}

AppError install_journal_mismatch_error() { return AppError::conflict(std::string(kInstallMismatchText)); }

Result<records::SnapshotManifest> check_snapshot_manifest(const TransactionContext& ctx, std::string_view game_id,
                                                          std::string_view snapshot_path) {
  const std::string manifest_path = (fs::path(std::string(snapshot_path)) / kManifestName).native();
  // No link and no changed parent folder on the way.
  if (auto ok = verify_plan_path_unchanged(ctx, manifest_path, true); !ok) return fail(std::move(ok.error()));
  auto fd = safe_fs::open_file_read(manifest_path);
  if (!fd) return fail(std::move(fd.error()));
  if (auto ok = safe_fs::verify_regular_file_handle(fd->get(), manifest_path); !ok) return fail(std::move(ok.error()));
  // Reads through the open descriptor, so the text comes from the file verified above even if the
  // name is pointed elsewhere meanwhile.
  auto text = read_whole(fd->get(), shown_path(manifest_path));
  if (!text) return fail(std::move(text.error()));
  auto manifest = records::read_snapshot_manifest(*text);
  if (!manifest) return fail(std::move(manifest.error()));
  // Repeats the check made before the read, so a change it can detect during reading discards the
  // parsed manifest.
  if (auto ok = safe_fs::verify_regular_file_handle(fd->get(), manifest_path); !ok) return fail(std::move(ok.error()));
  // The manifest must name the folder it was found in. One copied from "/s/1" into "/s/2" still
  // names "/s/1" and is refused, as is one for another game.
  if (!paths::path_components_equal(fs::path(manifest->path), fs::path(std::string(snapshot_path))) ||
      manifest->game_id != game_id) {
    return fail(AppError::conflict(std::string(kManifestMismatchText)));
  }
  return manifest;
}

}  // namespace vlm::transaction
