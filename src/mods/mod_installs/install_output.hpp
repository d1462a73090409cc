// Who wrote a shared file last. When several active installs record one path, only the last to
// write it owns what is on disk, and only its install transaction can be rolled back without
// destroying another install's file. This proves it from the install transactions' own journals:
// the install placed every shared file, and the writers before it form one unbroken chain in
// which each displaced exactly the previous one's output. Read-only: reads manager.db (lock per
// read), the journals and the rollback backups.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "mods/mod_installs/inspection.hpp"
#include "records/file_identity_record.hpp"
#include "records/file_plan.hpp"
#include "records/install.hpp"
#include "records/journal.hpp"

namespace vlm::mod_installs {

// What one copy of an install transaction left at its destination.
struct CopyOutput {
  records::FileIdentityRecord placed;
  records::Fingerprint fingerprint;
  // The file the copy parked away, with the content it held; none when the destination was free.
  std::optional<std::pair<records::FileIdentityRecord, records::Fingerprint>> displaced;

  bool operator==(const CopyOutput&) const = default;
};

// One install's transaction and its copies' outputs by the path key of their destinations.
struct InstallOutput {
  std::string transaction_id;
  std::map<std::string, CopyOutput> outputs;
  std::vector<records::JournalEntry> journal;
};

// Install id -> its outputs.
using OutputsIndex = std::map<std::string, std::map<std::string, CopyOutput>, std::less<>>;

// The install transaction id when the install is proven the last writer of each of its shared
// paths; else Conflict "当前文件与此安装的输出不符：<path>", "共享路径涉及其他游戏或未完整部署的安装",
// "安装清单、复制计划与事务日志无法对应" or "无法核实共享文件的覆盖顺序：<path>", or a read's error.
// `files` are the inspection's file states in manifest order, `blocking` the other active installs
// it names.
Result<std::string> check_install_output(const transaction::TransactionContext& ctx, const records::InstallSummary& install,
                                         const std::vector<InstallFileState>& files,
                                         const std::vector<const records::InstallSummary*>& blocking);

// The output of each install at `key`, in the order of `install_ids`; the first missing one is the
// Conflict "安装清单、复制计划与事务日志无法对应".
Result<std::vector<CopyOutput>> match_output_copy_entries(const std::vector<std::string>& install_ids, std::string_view key,
                                                          const OutputsIndex& index);

// The outputs of the install's one committed install transaction, checked against its plan and
// its manifest; with `check_rollback` also that the transaction's rollback could run.
Result<InstallOutput> load_install_output(const transaction::TransactionContext& ctx, const records::InstallSummary& install,
                                          bool check_rollback);

// What the journal entry of one copy to `destination` of `source` content left there.
Result<CopyOutput> trace_copy_output(const records::JournalEntry& entry, std::string_view destination,
                                     const records::Fingerprint& source);

}  // namespace vlm::mod_installs
