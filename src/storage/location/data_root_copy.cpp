/*
 * Copies a data root into a staging folder and rewrites the copy so that the paths stored in it
 * point at the place it will finally live. migrate_storage_location drives the work: copy_tree
 * walks the source and checks each file by SHA-256, then the copied manager.db is opened, its path
 * columns are rewritten in one transaction, and it is checked and checkpointed. Three roots run
 * through the code: `from` is read, `stage` receives the files, and `target` supplies the new
 * prefix for rewritten paths. The write-ahead log is not copied, so the source database must be
 * checkpointed before the copy starts.
 */
#include "storage/location/data_root_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/io_events.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/utf8.hpp"
#include "records/pending_move.hpp"
#include "records/snapshot_manifest.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/entry_checks.hpp"
#include "storage/location/storage_location.hpp"
#include "storage/mcp_presets/seeding.hpp"

namespace vlm::storage_location {

namespace fs = std::filesystem;

namespace {

// Milliseconds SQLite keeps retrying a locked database before it reports busy, so a statement can
// block for up to 8 seconds.
constexpr int kMoveBusyTimeoutMs = 8000;
// 128 KiB, held on the stack by the read loops. Those functions return before copy_tree descends,
// so the buffers do not add up with folder depth.
constexpr std::size_t kCopyBufferBytes = 131072;
constexpr std::string_view kCompanionFiles[] = {"manager.db-wal", "manager.db-shm", "manager.db-journal"};
constexpr std::string_view kSnapshotManifestName = "manifest.json";
// Counts path components relative to the data root: backups/snapshots/s1/manifest.json has 4.
constexpr std::size_t kSnapshotManifestDepth = 4;

constexpr std::string_view kDbBusyText = "数据库仍在使用，暂时无法迁移";
// The placeholder takes the entry's path relative to the data root. Because the text goes through
// fmt::runtime, placeholders are matched to arguments at run time, not by the compiler.
constexpr std::string_view kLinkText = "数据目录含有链接或特殊文件: {}";
constexpr std::string_view kManifestMismatchText = "快照清单与原目录不一致，无法迁移";
constexpr std::string_view kCopyMismatchText = "复制校验失败: {}";
constexpr std::string_view kQuickCheckText = "新数据库未通过完整性检查";
constexpr std::string_view kIdentityMissingText = "目录缺失或无法识别";

// The text columns that hold one absolute path each, and the JSON columns with paths inside.
constexpr std::pair<std::string_view, std::string_view> kRelocatedTextColumns[] = {
    {"games", "cover_path"},
    {"download_artifacts", "path"},
    {"trash_items", "original_path"},
    {"trash_items", "trash_path"},
    {"snapshots", "path"},
    {"plugins", "install_path"},
    {"skills", "location"},
    {"skills_deployments", "install_path"},
    {"plugin_drafts", "path"},
    {"plugin_deployments", "install_path"},
    {"file_transaction_entries", "src"},
    {"file_transaction_entries", "dst"},
    {"file_transaction_entries", "backup_path"},
};
// Each value here is parsed as JSON, and one that does not parse ends the move. Table and column
// names are pasted into SQL text, so they must stay fixed identifiers.
constexpr std::pair<std::string_view, std::string_view> kRelocatedJsonColumns[] = {
    {"download_artifacts", "artifact_json"}, {"installs", "files_json"},         {"installs", "metadata_json"},
    {"skills_deployments", "record_json"},   {"file_transactions", "plan_json"}, {"file_transactions", "journal_json"},
};

// Names left out directly in the data root: program-private files and the database's companions,
// which the checkpoint made redundant.
bool skipped_at_top(const fs::path& name) {
  // Matters for direct children of the root alone; copy_tree copies a deeper entry that has one of
  // these names. The companions are tested by index, so a name added to kCompanionFiles also needs
  // a comparison here.
  const auto& text = name.native();
  return text == kPrivateDirName || text == kCompanionFiles[0] || text == kCompanionFiles[1] || text == kCompanionFiles[2];
}

std::string shown(const fs::path& rel) { return paths::display_path(rel); }

// Component-wise equality, names exact.
bool same_path(const fs::path& a, const fs::path& b) {
  // A trailing separator gives an empty last component, which is dropped, so "/old/s1/" equals
  // "/old/s1". "." and ".." are compared as they stand, and the file system is not consulted.
  std::vector<fs::path> ca;
  std::vector<fs::path> cb;
  for (const auto& c : a)
    if (!c.empty()) ca.push_back(c);
  for (const auto& c : b)
    if (!c.empty()) cb.push_back(c);
  return ca == cb;
}

Result<std::string> read_all(int fd) {
  std::string out;
  std::array<char, kCopyBufferBytes> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read"));
    }
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> digest_of(const fs::path& path) {
  auto fd = safe_fs::open_file_read(path.native());
  if (!fd) return fail(std::move(fd.error()));
  return util::sha256_hex_of_file(fd->get());
}

// Copies all bytes into a new file, gives it the source's permission bits and flushes it.
Status copy_file_flushed(const fs::path& from, const fs::path& to) {
  auto in = safe_fs::open_file_read(from.native());
  if (!in) return fail(std::move(in.error()));
  auto out = safe_fs::create_file_new(to.native());
  if (!out) return fail(std::move(out.error()));
  std::array<char, kCopyBufferBytes> buffer{};
  for (;;) {
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "copy " + from.string()));
    }
    if (n == 0) break;
    if (auto ok = platform::write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok)
      return ok;
  }
  // Taken from the open handles, so the mode belongs to the file whose bytes were read. The mask
  // 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
  struct stat st {};
  if (::fstat(in->get(), &st) != 0 || ::fchmod(out->get(), st.st_mode & 07777) != 0) {
    return fail(AppError::io_from_errno(errno, "copy attributes to " + to.string()));
  }
  platform::note_io_change(platform::IoChange::Write, out->get(), {});
  if (::fsync(out->get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + to.string()));
  platform::note_io_change(platform::IoChange::FileFlush, out->get(), {});
  // The descriptor leaves its owner first so that it is closed once, here, where an error reported
  // by close can still fail the copy.
  const int fd = out->release();
  if (::close(fd) != 0) return fail(AppError::io_from_errno(errno, "close " + to.string()));
  return {};
}

// Rewrites a snapshot manifest for the new root into D; returns the digest of what was written.
Result<std::string> copy_snapshot_manifest(const fs::path& source, const fs::path& dest, const fs::path& rel,
                                           const fs::path& target) {
  auto fd = safe_fs::open_file_read(source.native());
  if (!fd) return fail(std::move(fd.error()));
  if (auto ok = safe_fs::verify_regular_file_handle(fd->get(), source.native()); !ok) return fail(std::move(ok.error()));
  auto text = read_all(fd->get());
  if (!text) return fail(std::move(text.error()));
  auto manifest = records::read_snapshot_manifest(*text);
  if (!manifest) return fail(std::move(manifest.error()));
  // The handle is checked against its path before the read and again after parsing; either failure
  // ends the copy before dest is created.
  if (auto ok = safe_fs::verify_regular_file_handle(fd->get(), source.native()); !ok) return fail(std::move(ok.error()));
  // A manifest must name the folder it lies in: /old/backups/snapshots/s1/manifest.json has to
  // record /old/backups/snapshots/s1. Any other path is a conflict, since replacing it would hide
  // that the snapshot belongs elsewhere.
  if (!same_path(fs::path(manifest->path), source.parent_path())) {
    return fail(AppError::conflict(std::string(kManifestMismatchText)));
  }
  // Built from target, not stage: with target /new the example becomes /new/backups/snapshots/s1,
  // although the file is being written under the stage.
  auto new_path = storage_path_text(target / rel.parent_path());
  if (!new_path) return fail(std::move(new_path.error()));
  manifest->path = std::move(*new_path);
  const std::string buffer = records::write_snapshot_manifest(*manifest);
  auto out = safe_fs::create_file_new(dest.native());
  if (!out) return fail(std::move(out.error()));
  if (auto ok = platform::write_all(out->get(), buffer); !ok) return fail(std::move(ok.error()));
  platform::note_io_change(platform::IoChange::Write, out->get(), {});
  if (::fsync(out->get()) != 0) return fail(AppError::io_from_errno(errno, "flush " + dest.string()));
  platform::note_io_change(platform::IoChange::FileFlush, out->get(), {});
  const int raw = out->release();
  if (::close(raw) != 0) return fail(AppError::io_from_errno(errno, "close " + dest.string()));
  // Hashes the text in memory, not the file, so copy_one can compare it with what it reads back
  // from dest. The source's digest would not do, because the path inside has changed.
  return util::sha256_hex_of_reader_range(buffer);
}

bool is_snapshot_manifest(const fs::path& rel) {
  // The third component, the snapshot's own folder, may have any name. A manifest.json at another
  // depth is copied byte for byte.
  std::vector<fs::path> parts(rel.begin(), rel.end());
  return parts.size() == kSnapshotManifestDepth && parts[0] == "backups" && parts[1] == "snapshots" &&
         parts[3] == kSnapshotManifestName;
}

Status copy_one(const fs::path& from, const fs::path& stage, const fs::path& target, const fs::path& source,
                const fs::file_status& status) {
  // Works on text alone. Entries come from iterating below `from`, so the result has no leading
  // "..".
  const fs::path rel = source.lexically_relative(from);
  const fs::path dest = stage / rel;
  if (fs::is_directory(status)) return safe_fs::create_dir_new(dest.native());
  // The status comes from symlink_status, so a symbolic link is refused here even when it leads to
  // a regular file, as are sockets, pipes and devices. One such entry ends the whole move.
  if (!fs::is_regular_file(status)) {
    return fail(AppError::denied(fmt::format(fmt::runtime(kLinkText), shown(rel))));
  }
  std::string expected;
  if (is_snapshot_manifest(rel)) {
    auto digest = copy_snapshot_manifest(source, dest, rel, target);
    if (!digest) return fail(std::move(digest.error()));
    expected = std::move(*digest);
  } else {
    // The source is hashed in a pass of its own before the copying pass. If its content changes
    // between the two, the digests differ and the move fails instead of keeping a mixed copy.
    auto digest = digest_of(source);
    if (!digest) return fail(std::move(digest.error()));
    expected = std::move(*digest);
    if (auto ok = copy_file_flushed(source, dest); !ok) return ok;
  }
  auto copied = digest_of(dest);
  if (!copied) return fail(std::move(copied.error()));
  if (*copied != expected) return fail(AppError::conflict(fmt::format(fmt::runtime(kCopyMismatchText), shown(rel))));
  return {};
}

// Depth first, a folder before its contents, links never followed.
Status copy_tree(const fs::path& from, const fs::path& stage, const fs::path& target, const fs::path& dir, bool top) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "list " + dir.string()));
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. The test of ec after the loop is what tells an error from a complete
  // listing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (top && skipped_at_top(entry.filename())) continue;
    const auto status = fs::symlink_status(entry, ec);
    if (ec) return fail(AppError::io_from_errno(ec.value(), "inspect " + entry.string()));
    if (auto ok = copy_one(from, stage, target, entry, status); !ok) return ok;
    if (fs::is_directory(status)) {
      if (auto ok = copy_tree(from, stage, target, entry, false); !ok) return ok;
    }
  }
  if (ec) return fail(AppError::io_from_errno(ec.value(), "list " + dir.string()));
  // The names of the copy reach the disk before the copy is recorded as ready.
  return platform::flush_folder(stage / dir.lexically_relative(from));
}

// Gives journal renames whose item was copied the identity of the copy.
Result<bool> update_journal_identities(nlohmann::json& doc, const fs::path& from, const fs::path& stage,
                                       const fs::path& target) {
  // Returns whether doc was changed, so the caller knows to write it back. Elements without a
  // "renames" array and renames without a text "to" are passed over, but a rename under `from`
  // that lacks "identity" is an error.
  bool changed = false;
  if (!doc.is_array()) return changed;
  for (auto& element : doc) {
    if (!element.is_object()) continue;
    auto renames = element.find("renames");
    if (renames == element.end() || !renames->is_array()) continue;
    for (auto& rename : *renames) {
      if (!rename.is_object()) continue;
      auto to = rename.find("to");
      if (to == rename.end() || !to->is_string()) continue;
      // Only tells whether "to" lies inside the moved part of the old root; the relocated text is
      // not used. The path itself is rewritten later by rewrite_json_paths.
      auto moved = relocate_path_text(to->get<std::string>(), from, target);
      if (!moved) return fail(std::move(moved.error()));
      if (!*moved) continue;
      const fs::path rel = fs::path(to->get<std::string>()).lexically_relative(from);
      auto identity_member = rename.find("identity");
      if (identity_member == rename.end()) return fail(AppError::json("missing field `identity`"));
      auto recorded = records::file_identity_from_value(*identity_member);
      if (!recorded) return fail(std::move(recorded.error()));
      auto current = safe_fs::stat_path((from / rel).native());
      if (!current) return fail(std::move(current.error()));
      // The item now at the old path must still be the one the journal recorded. If it is gone or
      // has been replaced, the recorded identity stays, so the journal does not vouch for a
      // different file.
      if (!*current || **current != *recorded) continue;
      // A copy is a new file with its own identity, so the value has to be read from the stage.
      // The source item was just found, so a missing copy is an error and not a case to skip.
      auto copied = safe_fs::stat_path((stage / rel).native());
      if (!copied) return fail(std::move(copied.error()));
      if (!*copied) return fail(AppError::invalid(std::string(kIdentityMissingText)));
      *identity_member = records::file_identity_to_value(**copied);
      changed = true;
    }
  }
  return changed;
}

Status relocate_column(db::Connection& conn, std::string_view table, std::string_view column, bool is_json,
                       const fs::path& from, const fs::path& stage, const fs::path& target) {
  // Changes are collected first and written after the scan, because SQLite leaves it undefined
  // whether a row modified during a running SELECT is visited again. Memory grows with the number
  // of changed rows.
  std::vector<std::pair<std::int64_t, std::string>> changes;
  // rowid addresses the row whatever its primary key is, so each listed table must have one. NULL
  // values are left out and stay NULL.
  auto stmt = conn.prepare(fmt::format("SELECT rowid, {} FROM {} WHERE {} IS NOT NULL", column, table, column));
  if (!stmt) return fail(std::move(stmt.error()));
  auto read = stmt->for_each({}, [&](const db::Row& row) -> Status {
    auto rowid = row.get<std::int64_t>(0);
    if (!rowid) return fail(std::move(rowid.error()));
    auto value = row.get<std::string>(1);
    if (!value) return fail(std::move(value.error()));
    if (!is_json) {
      auto moved = relocate_path_text(*value, from, target);
      if (!moved) return fail(std::move(moved.error()));
      if (*moved) changes.emplace_back(*rowid, std::move(**moved));
      return {};
    }
    auto parsed = json::read_json_value(*value);
    if (!parsed) return fail(AppError::json(parsed.error().display()));
    nlohmann::json doc = std::move(*parsed);
    bool changed = false;
    // Must come before rewrite_json_paths: it finds items by their old "to" paths, and once those
    // begin with target none would match `from`.
    if (table == "file_transactions" && column == "journal_json") {
      auto renamed = update_journal_identities(doc, from, stage, target);
      if (!renamed) return fail(std::move(renamed.error()));
      changed = *renamed;
    }
    auto rewritten = rewrite_json_paths(doc, from, target);
    if (!rewritten) return fail(std::move(rewritten.error()));
    // A document in which nothing moved is not written back, so its stored text keeps its exact
    // formatting.
    if (changed || *rewritten) {
      std::string text;
      json::write_compact(doc, text);
      changes.emplace_back(*rowid, std::move(text));
    }
    return {};
  });
  if (!read) return read;
  for (const auto& [rowid, text] : changes) {
    auto updated = conn.execute(fmt::format("UPDATE {} SET {}=?1 WHERE rowid=?2", table, column), {text, rowid});
    if (!updated) return fail(std::move(updated.error()));
  }
  return {};
}

// Runs inside the caller's transaction and stops at the first error, leaving the rollback to the
// caller.
Status relocate_database(db::Connection& conn, const fs::path& from, const fs::path& stage, const fs::path& target) {
  if (auto ok = mcp_presets::relocate_playwright_output_dir(conn, from, target); !ok) return ok;
  for (const auto& [table, column] : kRelocatedTextColumns) {
    if (auto ok = relocate_column(conn, table, column, false, from, stage, target); !ok) return ok;
  }
  for (const auto& [table, column] : kRelocatedJsonColumns) {
    if (auto ok = relocate_column(conn, table, column, true, from, stage, target); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<db::Connection> open_manager_db_for_move(const fs::path& root) {
  if (auto ok = check_plain_regular_file(root / db::kManagerDbFileName); !ok) return fail(std::move(ok.error()));
  // The checks precede the open because SQLite finds these companions by name and would use
  // whatever lies there. A missing companion is normal; one that exists must pass the same check
  // as the database.
  for (const auto name : kCompanionFiles) {
    const auto companion = root / name;
    auto absent = path_is_absent(companion);
    if (!absent) return fail(std::move(absent.error()));
    if (*absent) continue;
    if (auto ok = check_plain_regular_file(companion); !ok) return fail(std::move(ok.error()));
  }
  // Without create, a missing manager.db is an error and not the start of a new, empty database.
  auto conn = db::Connection::open(root / db::kManagerDbFileName, db::Connection::OpenOptions{.create = false});
  if (!conn) return fail(std::move(conn.error()));
  if (auto ok = conn->update_pragma("busy_timeout", std::int64_t{kMoveBusyTimeoutMs}); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = conn->update_pragma("synchronous", "FULL"); !ok) return fail(std::move(ok.error()));
  return std::move(*conn);
}

Status checkpoint_and_verify_db(db::Connection& conn) {
  auto busy = conn.query_scalar<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!busy) return fail(std::move(busy.error()));
  if (*busy != 0) return fail(AppError::conflict(std::string(kDbBusyText)));
  return {};
}

// Yields the path under target, or an empty optional when the text is to stay as it is; an error
// means the new path could not be turned into text. From /old to /new, "/old//mods/./a" becomes
// "/new/mods/a" and "/old" becomes "/new", while "/older/a" is left alone because whole components
// are compared.
Result<std::optional<std::string>> relocate_path_text(std::string_view text, const fs::path& from, const fs::path& target) {
  // Empty names (repeated or trailing separators) and "." carry no meaning in either path.
  const auto meaningful = [](const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
  };
  const auto parts = meaningful(fs::path{std::string(text)});
  const auto prefix = meaningful(from);
  // The size test must come first: std::equal walks the full length of prefix and would run past
  // the end of a shorter parts.
  if (parts.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) {
    return std::optional<std::string>();
  }
  fs::path moved = target;
  bool first = true;
  for (auto p = parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()); p != parts.end(); ++p) {
    const auto& name = p->native();
    // ".." could lead back out of the root, so such a path is left alone. "/" can follow the
    // prefix only when `from` has no components of its own, and appending it would replace target
    // altogether.
    if (name == ".." || name == "/") return std::optional<std::string>();
    // Only the first component below the root counts, matching skipped_at_top: that folder is not
    // copied, so paths into it keep pointing at the old root.
    if (first && name == kPrivateDirName) return std::optional<std::string>();
    first = false;
    moved /= *p;
  }
  auto moved_text = storage_path_text(moved);
  if (!moved_text) return fail(std::move(moved_text.error()));
  return std::optional<std::string>(std::move(*moved_text));
}

// Works in place and returns whether any string changed. A string is replaced only if the whole of
// it is a path under `from`; a path within a longer sentence stays, and so do object keys, since
// the loop visits values. After an error the document may be partly rewritten.
Result<bool> rewrite_json_paths(nlohmann::json& value, const fs::path& from, const fs::path& target) {
  if (value.is_string()) {
    auto moved = relocate_path_text(value.get_ref<const std::string&>(), from, target);
    if (!moved) return fail(std::move(moved.error()));
    if (!*moved) return false;
    value = std::move(**moved);
    return true;
  }
  bool changed = false;
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) {
      auto inner = rewrite_json_paths(element, from, target);
      if (!inner) return fail(std::move(inner.error()));
      changed = changed || *inner;
    }
  }
  return changed;
}

// The stage folder must already exist, as copy_tree creates only what goes inside it. A failure
// leaves the files copied so far in the stage, and the caller has to deal with them.
Status migrate_storage_location(const fs::path& from, const fs::path& stage, const fs::path& target) {
  if (auto ok = copy_tree(from, stage, target, from, true); !ok) return ok;
  auto conn = open_manager_db_for_move(stage);
  if (!conn) return fail(std::move(conn.error()));
  {
    // The inner scope ends the transaction before the steps below, since SQLite cannot checkpoint
    // while the same connection has a write transaction open.
    auto tx = db::begin_transaction(*conn);
    if (!tx) return fail(std::move(tx.error()));
    if (auto ok = relocate_database(*conn, from, stage, target); !ok) return ok;  // rolled back by tx
    if (auto ok = tx->commit(); !ok) return ok;
  }
  // Runs after the commit, so it covers the rewritten rows. SQLite answers with the single row
  // "ok" or with descriptions of problems, so any other first row fails the move.
  auto check = conn->query_scalar<std::string>("PRAGMA quick_check");
  if (!check) return fail(std::move(check.error()));
  if (*check != "ok") return fail(AppError::conflict(std::string(kQuickCheckText)));
  // The rewrites went through the copy's own log, and this folds them into the staged manager.db.
  return checkpoint_and_verify_db(*conn);
}

}  // namespace vlm::storage_location
