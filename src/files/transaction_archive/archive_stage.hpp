// Compress and extract entries of file plans: the preview of an entry's source that the user
// reviews (taken again right before the entry runs), the execution of one entry inside a private
// staging folder, the fingerprint of its output, and the registration of all of it with the
// transaction engine. Execution writes only inside the staging folder: a compress packs a
// verified copy of the source, never the live folder; an extract unpacks the reviewed archive.
// Blocking; runs under the engine's file-transaction lock and takes the archive lock for
// extraction.
#pragma once

#include <optional>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "files/transaction/hooks.hpp"
#include "records/file_plan.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction_archive {

// The staged compress output needs this much room beyond the copy of the source.
inline constexpr std::uint64_t kCompressHeadroom = 8'192;

// The source's fingerprint: a compress source as a whole tree (after the target's format and the
// source's name were checked), an extract source as a file; with `detect_kind` the file must be
// an archive of a supported kind.
Result<records::Fingerprint> preview_archive_source(const storage_location::ManagedRoots& roots, const records::FileOp& op,
                                                    std::string_view source, std::string_view target, bool detect_kind);

// Runs one compress or extract entry into `staging` ("payload.zip"/"payload.7z", or the folder
// "payload") from the source the user reviewed; without `reviewed` nothing runs ("缺少归档源的
// 预览指纹"). Runs 7-Zip.
Result<transaction::StagedArchiveOutput> apply_archive_op(const storage_location::ManagedRoots& roots,
                                                          const records::FileOp& op,
                                                          const std::optional<records::Fingerprint>& reviewed,
                                                          const safe_fs::HeldDirectory& staging);

// The fingerprint of an entry's output at `path`: the archive file of a compress, or the
// unpacked tree of an extract under the rules of the entry's target.
Result<records::Fingerprint> summarize_archive_output(const storage_location::ManagedRoots& roots, const records::FileOp& op,
                                                      std::string_view path);

// Fills the engine's archive slot; from then on plans may hold compress and extract entries.
void register_archive_ops(transaction::TransactionHooks& hooks);

}  // namespace vlm::transaction_archive
