// Importing a mod archive picked on the local disk: a read-only snapshot is copied into the
// manager's scratch area and a reviewed file plan copies it into staging; nothing outside the data
// root changes and nothing is extracted or run. Once that plan is committed, the archive can be
// registered for a game, which the Mods library turns into an entry. One import is planned at a
// time; planning holds the file-transaction lock while it reads the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/registry/game_record.hpp"
#include "storage/db/connection.hpp"

namespace vlm::imports {

inline constexpr std::string_view kImportSummaryPrefix = "导入本地归档到管理器：";
inline constexpr std::string_view kSnapshotWarning =
    "Only a read-only snapshot was staged. The destination changes only after native approval and apply; "
    "installation requires a separate reviewed plan.";
inline constexpr std::string_view kIntegrityWarning =
    "SHA-256 proves snapshot integrity, not archive safety or compatibility. Nothing was extracted or executed. "
    "Failed and cancelled scratch files are retained.";
inline constexpr std::string_view kNotCommittedImportText = "仅能归类由桌面文件选择器导入且已提交的归档";

// Plans the import of the file at `selected` and answers
// {"filename","sourcePath","artifactPath","sha256","size","plan","warnings"}. Removes first the
// scratch folders of finished imports. The program's end stops the copy and its read-back at the
// next chunk with Cancelled: the scratch copy so far is kept, and no transaction is planned.
Result<std::string> plan_desktop_archive_import(const transaction::TransactionContext& ctx, std::string_view selected);

// A committed import, ready to be handed to the Mods library for the game.
struct DesktopImport {
  games::GameRecord game;
  std::string artifact_id;
  std::filesystem::path artifact_path;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};
// The import planned by `transaction_id`, when that plan is committed (else Denied
// "仅能归类由桌面文件选择器导入且已提交的归档"), with its registered game.
Result<DesktopImport> register_desktop_import(const transaction::TransactionContext& ctx, std::string_view game_id,
                                              std::string_view transaction_id);

// Marks a still planned transaction failed.
Status fail_planned_transaction(db::Connection& conn, std::string_view transaction_id);

// Removes the scratch folders of imports whose plan committed; failed and cancelled scratch copies
// are kept. The caller holds the import and file-transaction locks.
Status sweep_import_scratch(const transaction::TransactionContext& ctx);

}  // namespace vlm::imports
