/*
 * Carries out compress and extract entries up to a finished output in a staging folder, without
 * placing anything at the target. A preview fingerprints the source; applying takes such a
 * fingerprint as the reviewed state, produces the archive or the unpacked tree, and fingerprints
 * the output. Compress packs a staged copy that has been compared with the reviewed tree, while
 * extract hands the reviewed SHA-256 to the extraction. The last function plugs these steps into
 * the transaction engine's hooks, taking the managed roots from the context of each call.
 */
#include "files/transaction_archive/archive_stage.hpp"

#include <filesystem>
#include <stop_token>

#include "core/safe_fs/file_ops.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/compress.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/transaction/steps.hpp"
#include "files/transaction_archive/archive_checks.hpp"
#include "files/transaction_archive/archive_fingerprint.hpp"

namespace vlm::transaction_archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingPreviewText = "缺少归档源的预览指纹";
constexpr std::string_view kInputFolderName = "input";
constexpr std::string_view kPayloadName = "payload";

bool is_compress(const records::FileOp& op) { return std::holds_alternative<records::CompressOp>(op); }

std::string child_of(const safe_fs::HeldDirectory& folder, std::string_view name) {
  return (fs::path(folder.path) / name).native();
}

// Copies the source into staging under the disk budget and proves the copy is the reviewed
// tree; packs the copy. The output is the archive file beside "input".
Result<std::string> stage_compress(const storage_location::ManagedRoots& roots, std::string_view source,
                                   std::string_view target, const records::Fingerprint& reviewed,
                                   const safe_fs::HeldDirectory& staging) {
  auto format = check_compress_target_extension(target);
  if (!format) return fail(std::move(format.error()));
  auto measure = archive::available_disk_budget(staging.path);
  if (!measure) return fail(std::move(measure.error()));
  // Has to precede the subtraction below, which would wrap if less than the headroom were free.
  if (*measure < kCompressHeadroom) return fail(archive::disk_space_error(kCompressHeadroom, *measure));
  const std::uint64_t remaining = *measure - kCompressHeadroom;
  // An early refusal before anything is written. Passing it does not promise that the copy fits,
  // because each entry is also charged a fixed disk cost during the walk.
  if (remaining < reviewed.size) return fail(archive::disk_space_error(reviewed.size, remaining));

  if (auto ok = safe_fs::create_dir_path_in(staging, kInputFolderName); !ok) return fail(std::move(ok.error()));
  auto name = compress_source_name(source);
  if (!name) return fail(std::move(name.error()));
  // The copy keeps the source's own name: "/Games/Mods" is copied to "input/Mods" inside the
  // staging folder.
  auto copy = safe_fs::create_dir_existing_parent((fs::path(staging.path) / kInputFolderName / *name).native());
  if (!copy) return fail(std::move(copy.error()));

  // `expected_remaining` starts at the reviewed size, so a source that has grown stops the copy
  // early instead of being found out by the comparison at the end.
  ArchiveCopyBudget budget{.destination = *copy,
                           .space_path = staging.path,
                           .remaining = remaining,
                           .until_recheck = kSpaceRecheckInterval - kCompressHeadroom,
                           .expected_remaining = reviewed.size};
  auto copied = fingerprint_archive_tree(roots, source, source, &budget);
  if (!copied) return fail(std::move(copied.error()));
  // Compares kind, total size and digest. A renamed file keeps the size but changes the listing,
  // so it is still caught.
  if (*copied != reviewed) return fail(transaction::retained_identity_message(source));
  // The packer is given paths rather than the held folders, so both folders are verified once more
  // just before those paths are used.
  if (auto ok = safe_fs::verify_held_directory(*copy); !ok) return fail(std::move(ok.error()));
  if (auto ok = safe_fs::verify_held_directory(staging); !ok) return fail(std::move(ok.error()));

  // The archive, for example "payload.zip", lies beside "input" and not in it, so it cannot become
  // part of what is being packed.
  const std::string output = child_of(staging, std::string(kPayloadName) + "." + *format);
  if (auto ok = archive::compress_with_7zip(copy->path, output, *format); !ok) return fail(std::move(ok.error()));
  return output;
}

}  // namespace

// Writes nothing. For compress it runs the same walk that later makes the staged copy, so an
// unchanged source gives an equal fingerprint there.
Result<records::Fingerprint> preview_archive_source(const storage_location::ManagedRoots& roots, const records::FileOp& op,
                                                    std::string_view source, std::string_view target, bool detect_kind) {
  if (auto ok = transaction::check_archive_op_paths(source); !ok) return fail(std::move(ok.error()));
  if (is_compress(op)) {
    // The format and the name are computed just to see whether they are valid; a bad one is
    // refused here, before the walk through the source.
    if (auto format = check_compress_target_extension(target); !format) return fail(std::move(format.error()));
    if (auto name = compress_source_name(source); !name) return fail(std::move(name.error()));
    return fingerprint_archive_tree(roots, source, source);
  }
  auto fingerprint = fingerprint_archive_file(source);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  // Opens the file a second time because the fingerprint closed its own descriptor. The kind found
  // is dropped; what matters is that it is recognised.
  if (detect_kind) {
    auto fd = safe_fs::open_file_read(source);
    if (!fd) return fail(std::move(fd.error()));
    if (auto kind = archive::detect_archive_kind(source, fd->get()); !kind) return fail(std::move(kind.error()));
  }
  return fingerprint;
}

// `op` must be a compress or extract entry, since its source is taken without a test. The returned
// path names a file for compress and a folder for extract.
Result<transaction::StagedArchiveOutput> apply_archive_op(const storage_location::ManagedRoots& roots,
                                                          const records::FileOp& op,
                                                          const std::optional<records::Fingerprint>& reviewed,
                                                          const safe_fs::HeldDirectory& staging) {
  // Without a reviewed fingerprint there is nothing to hold the source against, so the entry is
  // refused before staging is touched.
  if (!reviewed) return fail(AppError::conflict(std::string(kMissingPreviewText)));
  const std::string source = *transaction::operation_source(op);
  const std::string& target = transaction::operation_target(op);

  std::string output;
  if (is_compress(op)) {
    auto packed = stage_compress(roots, source, target, *reviewed, staging);
    if (!packed) return fail(std::move(packed.error()));
    output = std::move(*packed);
  } else {
    output = child_of(staging, kPayloadName);
    // Nothing but the program's end cancels an entry once the transaction runs (the transaction is
    // then left to the next start's recovery); the extraction's own time limit still stops a 7-Zip
    // that hangs.
    auto unpacked = archive::extract_archive_to_staging(source, output, reviewed->sha256, std::stop_token{});
    if (!unpacked) return fail(std::move(unpacked.error()));
    // The unpacked files were written without flushes; they are renamed into place next.
    if (auto ok = transaction::flush_tree(output); !ok) return fail(std::move(ok.error()));
  }

  // The output is read by path next, so staging must still be the held folder after the packing or
  // unpacking.
  if (auto ok = safe_fs::verify_held_directory(staging); !ok) return fail(std::move(ok.error()));
  // The preview runs this check on the source path; the target path gets it here, before the
  // output is accepted.
  if (auto ok = transaction::check_archive_op_paths(target); !ok) return fail(std::move(ok.error()));
  // Describes the output as it lies on disk, not the source: for compress, the size and hash of
  // the new archive.
  auto fingerprint = summarize_archive_output(roots, op, output);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  return transaction::StagedArchiveOutput{std::move(output), std::move(*fingerprint)};
}

// `path` is where the output lies now and the target is where it belongs. For a target in the
// downloads folder, an unpacked "x.part" is therefore refused wherever the tree is being read.
Result<records::Fingerprint> summarize_archive_output(const storage_location::ManagedRoots& roots, const records::FileOp& op,
                                                      std::string_view path) {
  if (is_compress(op)) return fingerprint_archive_file(path);
  return fingerprint_archive_tree(roots, path, transaction::operation_target(op));
}

void register_archive_ops(transaction::TransactionHooks& hooks) {
  transaction::ArchiveOps ops;
  // Despite its name this hook previews and leaves staging alone; `planning` decides whether the
  // kind of an archive to extract is tested as well.
  ops.stage = [](const transaction::TransactionContext& ctx, const records::FileOp& op, std::string_view source,
                 std::string_view target,
                 bool planning) { return preview_archive_source(ctx.paths, op, source, target, planning); };
  // The planned source fingerprint becomes the reviewed state that the source is held against.
  ops.apply = [](const transaction::TransactionContext& ctx, const records::FileOp& op,
                 const std::optional<records::Fingerprint>& planned_source,
                 const safe_fs::HeldDirectory& staging) { return apply_archive_op(ctx.paths, op, planned_source, staging); };
  ops.summarize_output = [](const transaction::TransactionContext& ctx, const records::FileOp& op, std::string_view path) {
    return summarize_archive_output(ctx.paths, op, path);
  };
  ops.check_conflicts = check_archive_op_conflicts;
  hooks.set_archive_ops(std::move(ops));
}

}  // namespace vlm::transaction_archive
