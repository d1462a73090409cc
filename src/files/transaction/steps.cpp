/*
 * Moves file content to new paths durably and prepares the journal entries a plan is executed
 * against. A file copy opens the source, creates the destination, runs the bytes through one
 * shared read-write loop, then carries mode and times over, flushes and closes; the fingerprinted
 * variant hashes inside that same loop. Tree copies and tree flushes recurse and sync a folder
 * only after its contents. The journal builders work out, before any file is moved, where
 * originals and undone files will be kept. No state survives between calls, and errors leave
 * partial output in place.
 */
#include "files/transaction/steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/dir_read.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/io_events.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest_pipeline.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/plan_ops.hpp"

namespace vlm::transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkCopyText = "拒绝复制链接或特殊文件: {}";
// Upper bound of one read, and so the most that is copied between two stop checks. With full
// reads, a 300 KiB file takes chunks of 131072, 131072 and 45056 bytes, then a read of 0 ends the
// loop.
constexpr std::size_t kCopyBufferBytes = 128 * 1024;
// The nine rwx bits plus set-user-ID, set-group-ID and sticky; the mask drops the file type bits
// that st_mode also holds.
constexpr mode_t kPermissionBits = 07777;

// The copy loop; with `digest`, every copied byte is hashed into it as well, and `copied` counts them.
// The program's end stops it before the next chunk, leaving the part copied so far.
Status copy_open_file_counted(int from, int to, std::string_view display, util::SizedSha256* digest, std::uint64_t* copied) {
  std::vector<char> buffer(kCopyBufferBytes);
  while (true) {
    // An interrupted read comes back through this check too, so a signal that announces the stop
    // is noticed before reading again.
    if (util::program_stopping()) return fail(AppError::cancelled());
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, display));
    }
    if (got == 0) return {};
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    if (auto ok = platform::write_all(to, bytes); !ok) return ok;
    // Hashing and counting follow the successful write, so digest and length describe bytes that
    // were handed to the destination in full.
    if (digest) digest->update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (copied) *copied += bytes.size();
  }
}

// The SHA-256 and length of everything copied from `from` to `to`. A large file is hashed on a
// helper thread while the copy goes on, so its copy costs the slower of the two, not their sum.
Result<std::pair<std::string, std::uint64_t>> copy_open_file_digested(int from, int to, std::string_view display) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return fail(AppError::io_from_errno(errno, display));
  std::shared_ptr<util::PipelinedSha256> pipeline;
  // The size from fstat only goes to the digest. The length returned is counted in the loop, so it
  // fits the digest even when the source grows or shrinks during the copy.
  util::SizedSha256 digest(static_cast<std::uint64_t>(st.st_size), pipeline);
  std::uint64_t size = 0;
  if (auto ok = copy_open_file_counted(from, to, display, &digest, &size); !ok) return fail(std::move(ok.error()));
  return std::pair{digest.finish_hex(), size};
}

}  // namespace

Status copy_open_file(int from, int to, std::string_view display) {
  return copy_open_file_counted(from, to, display, nullptr, nullptr);
}

namespace {

// Opening with O_NOFOLLOW and O_DIRECTORY makes a link or a plain file at `path` an error instead
// of a listing of some other place. The names are collected in full before the callers recurse.
Result<std::vector<std::string>> list_names(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(AppError::io_from_errno(errno, paths::display_path(path)));
  auto names = platform::read_directory_names(std::move(fd));
  if (!names) return fail(AppError::io_from_errno(names.error(), paths::display_path(path)));
  return std::move(*names);
}

// Copies what lies below `source` into `destination`, which must exist already. Subfolders are
// created as new ones and synced here; syncing `destination` itself is left to the caller, which
// is either this function one level up or copy_tree_new.
Status copy_tree_contents(const std::string& source, const std::string& destination) {
  auto names = list_names(source);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) {
    if (util::program_stopping()) return fail(AppError::cancelled());
    const std::string from = source + "/" + name;
    const std::string to = destination + "/" + name;
    struct stat st {};
    // lstat judges the name itself, so a link to a folder is refused rather than walked into,
    // which could leave the tree or loop.
    if (::lstat(from.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(from)));
    if (S_ISLNK(st.st_mode))
      return fail(AppError::denied(fmt::format(fmt::runtime(kLinkCopyText), paths::display_path(from))));
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = safe_fs::create_dir_new(to); !ok) return ok;
      if (auto ok = copy_tree_contents(from, to); !ok) return ok;
      // Only now are all names inside `to` made, so a single sync covers them.
      if (auto ok = sync_folder(to); !ok) return ok;
    } else if (auto ok = copy_file_new(from, to); !ok) {
      return ok;
    }
  }
  return {};
}

std::string seq_name(std::size_t seq, std::string_view suffix) { return fmt::format("{}{}", seq, suffix); }

}  // namespace

Status carry_attributes_and_flush(int from, int to, std::string_view path, std::string_view display) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return fail(AppError::io_from_errno(errno, display));
  if (::fchmod(to, st.st_mode & kPermissionBits) != 0) return fail(AppError::io_from_errno(errno, display));
  // Times are set after the last byte is written, because a later write would move the
  // modification time to now again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to, times) != 0) return fail(AppError::io_from_errno(errno, display));
  platform::note_io_change(platform::IoChange::Write, to, {});
  // The flush comes last so that it covers the mode and times set above as well as the content.
  if (::fsync(to) != 0) return fail(AppError::io_from_errno(errno, display));
  platform::note_io_change(platform::IoChange::FileFlush, to, {});
  platform::note_io_step(platform::IoStep::FileFlush, path);
  return {};
}

Status copy_file_new(std::string_view source, std::string_view destination) {
  auto from = safe_fs::open_file_read(source);
  if (!from) return fail(std::move(from.error()));
  auto to = safe_fs::create_file_new(destination);
  if (!to) return fail(std::move(to.error()));
  const std::string display = paths::display_path(std::string(destination));
  if (auto ok = copy_open_file(from->get(), to->get(), display); !ok) return ok;
  if (auto ok = carry_attributes_and_flush(from->get(), to->get(), destination, display); !ok) return ok;
  // The close is checked and its error returned, so a copy counts as made only when closing it
  // succeeded too.
  return platform::close_checked(*to, fs::path(std::string(destination)));
}

Result<records::Fingerprint> copy_file_new_fingerprinted(std::string_view source, std::string_view destination) {
  auto from = safe_fs::open_file_read(source);
  if (!from) return fail(std::move(from.error()));
  auto to = safe_fs::create_file_new(destination);
  if (!to) return fail(std::move(to.error()));
  const std::string display = paths::display_path(std::string(destination));
  auto copied = copy_open_file_digested(from->get(), to->get(), display);
  if (!copied) return fail(std::move(copied.error()));
  if (auto ok = carry_attributes_and_flush(from->get(), to->get(), destination, display); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = platform::close_checked(*to, fs::path(std::string(destination))); !ok) return fail(std::move(ok.error()));
  // The hash and length come from the copy loop; the kind is fixed because this path handles
  // single files only.
  return records::Fingerprint{"file", copied->second, std::move(copied->first)};
}

Status sync_folder(std::string_view path) {
  const std::string text(path);
  platform::UniqueFd fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_from_errno(errno, paths::display_path(text)));
  if (::fsync(fd.get()) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(text)));
  platform::note_io_change(platform::IoChange::FolderFlush, fd.get(), {});
  platform::note_io_step(platform::IoStep::FolderFlush, text);
  return {};
}

Status ensure_folder_durable(std::string_view path) {
  // Has to be collected before the folders are made: afterwards nothing tells new ones from old.
  // The walk goes upwards and stops at the first ancestor that exists.
  std::vector<fs::path> missing;
  for (fs::path folder{std::string(path)}; !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) break;
    missing.push_back(folder);
  }
  if (auto ok = safe_fs::ensure_dir_path(path); !ok) return ok;
  // Goes from the topmost new folder down. For /b/t/x with only /b present, `missing` is [/b/t/x,
  // /b/t], so /b is synced first for the name t, then /b/t for the name x.
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (auto ok = sync_folder(made->parent_path().native()); !ok) return ok;
  }
  return {};
}

Status flush_tree(std::string_view path) {
  const std::string text(path);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(text)));
  if (S_ISDIR(st.st_mode)) {
    auto names = list_names(text);
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names) {
      if (util::program_stopping()) return fail(AppError::cancelled());
      if (auto ok = flush_tree(text + "/" + name); !ok) return ok;
    }
    // Runs after every child was flushed; a failure or stop below returns earlier, so a synced
    // folder never stands for unflushed contents.
    return sync_folder(text);
  }
  if (!S_ISREG(st.st_mode)) return {};
  platform::UniqueFd fd(::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(text)));
  platform::note_io_change(platform::IoChange::FileFlush, fd.get(), {});
  platform::note_io_step(platform::IoStep::FileFlush, text);
  return {};
}

Status copy_tree_new(std::string_view source, std::string_view destination) {
  if (auto ok = safe_fs::create_dir_new(destination); !ok) return ok;
  if (auto ok = copy_tree_contents(std::string(source), std::string(destination)); !ok) return ok;
  // Covers the names directly inside `destination`, not its own name in the folder above.
  return sync_folder(destination);
}

Result<records::JournalEntry> build_journal_entry(const TransactionContext& ctx, const PathList& registered,
                                                  std::string_view transaction_id, std::size_t seq,
                                                  const records::PlannedEntry& planned) {
  records::JournalEntry entry;
  entry.entry = planned;
  // Clears the text in the journal's copy of the operation only; `planned` is const and keeps its
  // content.
  if (auto* write = std::get_if<records::WriteTextOp>(&entry.entry.operation)) write->content.clear();
  const std::string& target = operation_target(planned.operation);

  // Ancestors are queried following links: only what is missing altogether is created.
  for (fs::path ancestor = fs::path(target).parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
    struct stat st {};
    if (::stat(ancestor.c_str(), &st) == 0) break;
    // Recorded deepest first. For /g/a/b/f.pak with only /g present this gives /g/a/b, then /g/a.
    entry.created_dirs.push_back(ancestor.native());
    if (ancestor == ancestor.parent_path()) break;
  }

  // File names are built from the entry's position, so entries of one transaction cannot collide:
  // entry 0 gets 0.original here, and the suffixes -undone, -source and -original for its other
  // places.
  entry.backup = (ctx.paths.backups_dir() / transaction_id / seq_name(seq, ".original")).native();
  auto undo = retained_path_for(ctx, registered, target, transaction_id, seq_name(seq, "-undone"));
  if (!undo) return fail(std::move(undo.error()));
  entry.undo = undo->native();
  if (const auto* move = std::get_if<records::MoveOp>(&planned.operation)) {
    auto park = retained_path_for(ctx, registered, move->src, transaction_id, seq_name(seq, "-source"));
    if (!park) return fail(std::move(park.error()));
    entry.source_park = park->native();
  }
  // Only a target that had content before needs a place to park it; without one, overwrite_park
  // stays unset and rollback skips its check.
  if (planned.before) {
    auto park = retained_path_for(ctx, registered, target, transaction_id, seq_name(seq, "-original"));
    if (!park) return fail(std::move(park.error()));
    entry.overwrite_park = park->native();
  }
  entry.state = records::kEntryPending;
  // An empty list means that no rename has happened yet. It differs from an absent list, which the
  // undo refuses as a journal that recorded no file identities.
  entry.renames = std::vector<records::JournalRename>{};
  return entry;
}

Result<std::vector<records::JournalEntry>> build_journal_entries(const TransactionContext& ctx,
                                                                 const records::FilePlan& plan) {
  // The roots are listed once and shared, so all entries of the plan are placed against the same
  // set.
  auto registered = list_registered_roots(ctx.db);
  if (!registered) return fail(std::move(registered.error()));
  std::vector<records::JournalEntry> entries;
  entries.reserve(plan.entries.size());
  for (std::size_t seq = 0; seq < plan.entries.size(); ++seq) {
    auto entry = build_journal_entry(ctx, *registered, plan.id, seq, plan.entries[seq]);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace vlm::transaction
