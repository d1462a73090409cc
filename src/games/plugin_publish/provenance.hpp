// Proof that a publication source is still exactly what the user reviewed: a draft whose writing
// transaction is still committed (checked under the file-transaction lock, which the caller
// keeps), and an installed package traced back through the committed deployment that installed
// its two files to the reviewed draft it was copied from. Reads manager.db and the stored plans;
// changes nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "records/file_plan.hpp"
#include "records/publication.hpp"
#include "storage/db/connection.hpp"

namespace vlm::plugin_publish {

// For a draft source: takes the file-transaction lock, then the database lock for two queries;
// refuses a deleted draft (Conflict "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿") and one
// whose write transaction is no longer the committed one (Conflict
// "插件草稿写入事务不再处于已提交状态"). Returns the held file-transaction lock; none, and no lock
// taken, for an installed source. On failure both locks are released.
Result<std::optional<std::unique_lock<std::mutex>>> lock_committed_draft_source(const transaction::TransactionContext& ctx,
                                                                                const records::PublicationSource& source);

// The newest committed deployment of the slug at `install_path` whose record holds exactly the
// two files, proven to be a reviewed two-file copy out of the slug's registered draft folder,
// whose own write was a reviewed two-file copy out of its scratch folder. Returns the deployment
// transaction id; Denied "Installed external package has no matching committed deployment" when
// none matches. The caller holds the file-transaction lock; the database lock is taken per query.
Result<std::string> load_plugin_deployment_package(const transaction::TransactionContext& ctx, std::string_view slug,
                                                   const std::filesystem::path& install_path,
                                                   const records::PublicationFiles& files);

// The plan is `transaction_id`'s, needs review and holds exactly two entries; each file has a copy
// from `source_dir` to `target_dir` under its own name (Invalid "Installed publication plan paths
// differ") whose recorded source is that file (Conflict "Installed publication plan hashes
// differ"). Entries may come in either order. Pure.
Status verify_reviewed_copy_plan(const records::FilePlan& plan, std::string_view transaction_id,
                                 const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                                 const records::PublicationFiles& files);

// Invalid "Draft provenance has no hashes".
AppError missing_provenance_hashes_error();
// A Conflict carrying `text`.
AppError publication_error_from_text(std::string_view text);

// One-row readers; no row is the database's no-rows error. The caller holds the database lock.
struct DraftRow {
  std::string id;
  std::string write_transaction_id;
};
struct PluginRow {
  std::string source;
  bool validated = false;
  std::string install_path;
  std::string adapter_json;
  std::string version;
};
Result<std::string> query_text_row(db::Connection& conn, std::string_view sql, const db::Params& params);
Result<DraftRow> query_draft_row(db::Connection& conn, std::string_view slug, std::string_view path);
Result<PluginRow> query_plugin_row(db::Connection& conn, std::string_view slug);
Result<bool> query_flag_row(db::Connection& conn, std::string_view sql, const db::Params& params);

}  // namespace vlm::plugin_publish
