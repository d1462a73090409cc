/*
 * Turns what exists at a path into a fingerprint and compares it with an expected one. A regular
 * file is hashed directly; for a folder, walk gathers the entries, which are sorted and fed into
 * one digest, so the order of the listing does not matter. The thread-local pointers active_memo
 * and active_ahead lead a scan to digests read earlier. FingerprintReuse and ScanAhead set them
 * when made and restore the previous value when destroyed, so scopes on one thread must end in
 * reverse order. ScanAhead looks at the memo in its constructor, so it can skip known files only
 * if the reuse scope began first.
 */
#include "files/transaction/fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/logging/guarded.hpp"
#include "core/paths/paths.hpp"
#include "core/platform/dir_read.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "files/transaction/path_rules.hpp"

namespace vlm::transaction {

namespace {

// Each {} takes one display path; the protected-name text has none, so that refusal does not say
// which entry caused it.
constexpr std::string_view kLinkRefusedText = "不支持链接或特殊文件: {}";
constexpr std::string_view kLinkInsideText = "目录包含链接或特殊文件: {}";
constexpr std::string_view kProtectedInsideText = "目录含受保护的 .env 文件或事务保留目录";
constexpr std::string_view kContentChangedText = "事务文件内容已变化: {}";
constexpr std::string_view kIdentityText = "不能确认事务文件的身份，已保留原位等待恢复: {}";

std::string shown(std::string_view path) { return paths::display_path(std::string(path)); }

// One object below the scanned root. The names stay split so that sorting compares them one by
// one; a folder keeps size 0 and an empty digest.
struct TreeEntry {
  std::vector<std::string> components;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string sha256;
};

// Stops at the program's end, chunk by chunk, with Cancelled as it is.
Result<std::string> hash_open_file(int fd, std::string_view display) {
  auto digest = util::sha256_hex_of_file(fd, util::program_stop());
  if (!digest) {
    // Cancelled goes back unwrapped so that callers can still tell a stop from a read failure;
    // other errors get the path in front and keep their OS kind.
    if (digest.error().kind() == ErrorKind::Cancelled) return digest;
    return fail(AppError::io(fmt::format("{}: {}", display, digest.error().text()), digest.error().os_kind()));
  }
  return digest;
}

// Hashes a regular file named in an open folder without following a link; the object opened
// must be the one the listing saw.
Result<std::string> hash_file_at(int dir_fd, const std::string& name, const struct stat& seen, const std::string& display) {
  // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a FIFO, and O_NOFOLLOW
  // makes it fail on a link.
  platform::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(AppError::io_from_errno(errno, display));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_from_errno(errno, display));
  // The name may have been replaced between the listing's fstatat and this open, so type, inode
  // and device are checked on the descriptor that is then read.
  if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) {
    return fail(AppError::denied(fmt::format(fmt::runtime(kLinkInsideText), display)));
  }
  return hash_open_file(fd.get(), display);
}

bool protected_name(std::string_view name) {
  return util::is_env_file_name(name) || paths::components_equal_ignore_ascii_case(name, kRetainedFolderName);
}

// Collects every entry below the open folder, depth first, without following links.
Status walk(int dir_fd, std::vector<std::string>& prefix, const std::string& base, bool protect,
            std::vector<TreeEntry>& out) {
  // The reader takes ownership of the descriptor it is given, while dir_fd is still needed below
  // for fstatat and openat, hence the duplicate.
  platform::UniqueFd listing(::dup(dir_fd));
  if (!listing) return fail(AppError::io_from_errno(errno, base));
  auto names = platform::read_directory_names(std::move(listing));
  if (!names) return fail(AppError::io_from_errno(names.error(), base));

  for (const auto& name : *names) {
    // A large tree is read file by file; the program's end stops it at the next one.
    if (util::program_stopping()) return fail(AppError::cancelled());
    std::string display = base + "/" + name;
    // Checked by name before the status is read, so a folder with such a name is refused just like
    // a file.
    if (protect && protected_name(name)) return fail(AppError::denied(std::string(kProtectedInsideText)));
    struct stat st {};
    // An entry that vanished after the listing fails the whole scan here, rather than yielding a
    // fingerprint of part of the tree.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(AppError::io_from_errno(errno, display));
    // prefix is shared by the whole recursion: one name is pushed per entry and popped at the end
    // of the loop. The error returns skip the pop, so after a failure prefix must not be used
    // again.
    prefix.push_back(name);
    TreeEntry entry{.components = prefix, .is_dir = false, .size = 0, .sha256 = {}};
    if (S_ISDIR(st.st_mode)) {
      entry.is_dir = true;
      out.push_back(std::move(entry));
      // Children are opened relative to the parent's descriptor, so renaming a folder higher up
      // cannot redirect the walk. One such descriptor stays open for each level of depth.
      platform::UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail(AppError::io_from_errno(errno, display));
      if (auto ok = walk(child.get(), prefix, display, protect, out); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      auto digest = hash_file_at(dir_fd, name, st, paths::display_path(display));
      if (!digest) return fail(std::move(digest.error()));
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.sha256 = std::move(*digest);
      out.push_back(std::move(entry));
    } else {
      return fail(AppError::denied(fmt::format(fmt::runtime(kLinkInsideText), shown(display))));
    }
    prefix.pop_back();
  }
  return {};
}

// A file's status as far as a change of its bytes shows in it.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  struct timespec changed {};
  struct timespec modified {};
};

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Comparing the change time as well catches a write after which the modification time was set
// back.
bool same_state(const FileState& a, const FileState& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode &&
         same_time(a.changed, b.changed) && same_time(a.modified, b.modified);
}

FileState state_of(const struct stat& st) {
  return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_ctim, st.st_mtim};
}

// Times this close to the clock may still be followed by a write that leaves them unchanged.
constexpr time_t kRacySeconds = 1;
#ifdef VLM_TEST_BUILD
// Negative means no override, so kRacySeconds applies.
std::atomic<int> settle_override{-1};
#endif

// Whether both times lie far enough behind the clock. With the window of 1, a file changed at
// second 100 is still recent at 101 (100 + 1 >= 101) and settled at 102. Nanoseconds are ignored,
// a time in the future counts as recent, and a failing clock counts as not settled.
bool settled(const FileState& state) {
  time_t window = kRacySeconds;
#ifdef VLM_TEST_BUILD
  if (const int seconds = settle_override.load(); seconds >= 0) {
    if (seconds == 0) return true;
    window = seconds;
  }
#endif
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto recent = [&](const struct timespec& t) { return t.tv_sec + window >= now.tv_sec; };
  return !recent(state.changed) && !recent(state.modified);
}

}  // namespace

// Keyed by the path text exactly as the caller passed it, so two spellings of one file are read
// and kept separately.
struct FingerprintReuse::Memo {
  struct Read {
    FileState state;
    std::string sha256;
  };
  std::unordered_map<std::string, Read> reads;
};

namespace {

// Null while no scope lives on this thread; being thread-local, the map behind it needs no lock.
thread_local FingerprintReuse::Memo* active_memo = nullptr;

}  // namespace

#ifdef VLM_TEST_BUILD
void set_fingerprint_settle_seconds(int seconds) { settle_override = seconds; }
#endif

// outer_ takes the old pointer before the body replaces it. A nested scope starts with an empty
// memo and hides the outer one until it ends.
FingerprintReuse::FingerprintReuse() : memo_(std::make_unique<Memo>()), outer_(active_memo) { active_memo = memo_.get(); }

// Must run on the thread that made the object, because the pointer it restores belongs to that
// thread.
FingerprintReuse::~FingerprintReuse() { active_memo = outer_; }

struct ScanAhead::Reads {
  std::unordered_map<std::string, FingerprintReuse::Memo::Read> reads;
};

namespace {

// Files smaller than this are read faster in turn than handed to another thread.
constexpr off_t kScanAheadFromBytes = 1 << 20;
// An upper bound: with fewer large files than this, one thread per file is started.
constexpr std::size_t kScanAheadThreads = 4;

thread_local ScanAhead::Reads* active_ahead = nullptr;

// The status of `path` (links not followed) when it is a regular file large enough to read ahead.
std::optional<struct stat> large_regular_status(const std::string& path) {
  struct stat st {};
  // The limit itself counts as large: 1048576 bytes qualifies, 1048575 does not.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kScanAheadFromBytes) return std::nullopt;
  return st;
}

}  // namespace

bool large_regular_file(const std::string& path) { return large_regular_status(path).has_value(); }

ScanAhead::ScanAhead(const std::vector<std::string>& paths) : reads_(std::make_unique<Reads>()), outer_(active_ahead) {
  active_ahead = reads_.get();
  // Each large file with its status before the read; what the reuse scope already holds for a
  // file as it is now, the scan takes from there.
  struct Large {
    std::string path;
    struct stat seen;
  };
  const FingerprintReuse::Memo* memo = active_memo;
  std::vector<Large> large;
  // The views point into the caller's vector, which outlives this constructor call. Repeated paths
  // are dropped so that no file is hashed twice.
  std::set<std::string_view> listed;
  for (const auto& path : paths) {
    if (listed.contains(path)) continue;
    const auto st = large_regular_status(path);
    if (!st) continue;
    if (memo) {
      const auto known = memo->reads.find(path);
      if (known != memo->reads.end() && same_state(known->second.state, state_of(*st))) continue;
    }
    listed.insert(path);
    large.push_back({path, *st});
  }
  // A single file gains nothing from another thread. The scope stays active with an empty map, so
  // the scan simply reads the file itself.
  if (large.size() < 2) return;
  std::vector<std::optional<FingerprintReuse::Memo::Read>> found(large.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // next++ hands each index to exactly one worker, and a worker writes only found[i] for its own
    // index, so the slots need no lock.
    for (std::size_t i = next++; i < large.size(); i = next++) {
      auto fd = safe_fs::open_file_read(large[i].path);
      struct stat opened {};
      if (!fd || ::fstat(fd->get(), &opened) != 0) continue;
      auto digest = hash_open_file(fd->get(), shown(large[i].path));
      // The digest is stored with the status taken before the bytes were read, so a later scan
      // that sees other times or another size rejects it. Comparing with the status from the
      // listing also drops a file replaced before it was opened.
      const FileState state = state_of(opened);
      if (digest && same_state(state, state_of(large[i].seen))) {
        found[i] = FingerprintReuse::Memo::Read{state, std::move(*digest)};
      }
    }
  };
  {
    // Leaving this block joins the threads; only then may found be read below.
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < std::min(kScanAheadThreads, large.size()); ++t) {
      pool.push_back(threads::start_jthread("fingerprint", work));
    }
  }
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (found[i]) reads_->reads.insert_or_assign(large[i].path, std::move(*found[i]));
  }
}

ScanAhead::~ScanAhead() { active_ahead = outer_; }

bool same_fingerprint(const std::optional<records::Fingerprint>& a, const std::optional<records::Fingerprint>& b) {
  return a == b;
}

Result<std::optional<records::Fingerprint>> scan_source_tree(std::string_view path, bool protect) {
  const std::string text(path);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there; that
    // counts as absent too.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<records::Fingerprint>();
    return fail(AppError::io_from_errno(errno, shown(path)));
  }
  if (S_ISREG(st.st_mode)) {
    // Opened as always, so a reused digest passes the same refusals as a fresh read.
    auto fd = safe_fs::open_file_read(path);
    if (!fd) return fail(std::move(fd.error()));
    FingerprintReuse::Memo* memo = active_memo;
    // A digest read ahead for this very path, if any.
    const FingerprintReuse::Memo::Read* read_ahead = nullptr;
    if (active_ahead) {
      if (const auto found = active_ahead->reads.find(text); found != active_ahead->reads.end()) read_ahead = &found->second;
    }
    // The status before the read, only where a digest may be reused or kept: a write during the
    // read changes the times, so that digest is not reused.
    struct stat opened {};
    std::optional<std::string> digest;
    if (memo || read_ahead) {
      if (::fstat(fd->get(), &opened) != 0) return fail(AppError::io_from_errno(errno, shown(path)));
      if (memo) {
        const auto known = memo->reads.find(text);
        // Compared with the opened descriptor's status rather than the earlier lstat, so the
        // digest belongs to the object just opened.
        if (known != memo->reads.end() && same_state(known->second.state, state_of(opened))) {
          return records::Fingerprint{"file", static_cast<std::uint64_t>(opened.st_size), known->second.sha256};
        }
      }
      // On a mismatch digest stays empty and the file is hashed below.
      if (read_ahead && same_state(read_ahead->state, state_of(opened))) digest = read_ahead->sha256;
    }
    if (!digest) {
      auto read = hash_open_file(fd->get(), shown(path));
      if (!read) return fail(std::move(read.error()));
      digest = std::move(*read);
    }
    if (memo) {
      const FileState state = state_of(opened);
      // The opened file must also be the one lstat saw. If either test fails, an older digest for
      // this path is erased rather than left behind.
      if (settled(state) && same_state(state, state_of(st))) {
        memo->reads.insert_or_assign(text, FingerprintReuse::Memo::Read{state, *digest});
      } else {
        memo->reads.erase(text);
      }
    }
    return records::Fingerprint{"file", static_cast<std::uint64_t>(st.st_size), std::move(*digest)};
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::denied(fmt::format(fmt::runtime(kLinkRefusedText), shown(path))));

  platform::UniqueFd root(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(AppError::io_from_errno(errno, shown(path)));
  std::vector<TreeEntry> entries;
  std::vector<std::string> prefix;
  if (auto ok = walk(root.get(), prefix, text, protect, entries); !ok) return fail(std::move(ok.error()));
  // Component order, each name by its bytes: "a\b" sorts before "a b".
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.components < b.components; });

  // The records hold paths relative to the root, so equal trees at different places get the same
  // digest. An empty folder gives size 0 and the digest of no input.
  util::Sha256 digest;
  std::uint64_t total = 0;
  std::string relative;
  for (const auto& entry : entries) {
    relative.clear();
    for (const auto& component : entry.components) {
      if (!relative.empty()) relative += records::kTreeListingSeparator;
      relative += component;
    }
    const records::Fingerprint own{entry.is_dir ? "dir" : "file", entry.size, entry.sha256};
    digest.update(records::tree_listing_record(relative, own));
    // Folders add 0, so files of 10 and 5 bytes at any depth give a total of 15.
    total += entry.size;
  }
  return records::Fingerprint{"dir", total, digest.finish_hex()};
}

Status check_fingerprint_unchanged(std::string_view path, const std::optional<records::Fingerprint>& expected) {
  // Protected names are not refused here. A failed scan is returned as its own error and never
  // reported as changed content.
  auto now = scan_source_tree(path, false);
  if (!now) return fail(std::move(now.error()));
  if (same_fingerprint(*now, expected)) return {};
  return fail(content_changed_error(path));
}

AppError content_changed_error(std::string_view path) {
  return AppError::conflict(fmt::format(fmt::runtime(kContentChangedText), shown(path)));
}

AppError retained_identity_message(std::string_view path) {
  return AppError::conflict(fmt::format(fmt::runtime(kIdentityText), shown(path)));
}

// Despite its name this returns the identity on success. A stat failure passes through unchanged;
// only an empty answer becomes the Conflict.
Result<platform::FileIdentity> retained_identity_error(std::string_view path) {
  auto identity = safe_fs::stat_path(path);
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(retained_identity_message(path));
  return **identity;
}

}  // namespace vlm::transaction
