/*
 * Lists a directory as sorted entries, holding in memory only those up to the end of the requested
 * page. The four public listing calls all end in list_smallest, which reads the whole directory
 * and keeps the smallest entries. The two agent reads reach it through read_page, which fails if
 * the path stops naming the same directory between its first and last look; the plain listings
 * reach it through list_plain, which turns a missing path into nothing to list. The listing hands
 * back its directory handle, and entry metadata is read relative to that.
 */
#include "files/file_reads/directory_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/platform/file_identity.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/time.hpp"
#include "core/util/utf8.hpp"

namespace vlm::file_reads {

namespace {

// The 2000 is written out here, so this text must change together with kMaxPageEntries, which the
// checks use.
constexpr std::string_view kLimitText = "目录 limit 必须在 1 到 2000 之间";
constexpr std::string_view kNotDirectoryText = "路径不是目录";
constexpr std::string_view kDirectoryChangedFormat = "目录对象已改变: {}";
// list_plain compares error texts with this one, so it must match the message byte for byte;
// otherwise that error would reach the caller instead of giving an empty result.
constexpr std::string_view kNotDirectoryComponentText = "Windows 路径组件不是目录";

AppError directory_changed(std::string_view path) {
  return AppError::conflict(fmt::format(fmt::runtime(kDirectoryChangedFormat), paths::display_path(std::string(path))));
}

std::string join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // The slash is added only when missing, so "/" and "etc" give "/etc", not "//etc". The empty
  // test comes first because back() is undefined on an empty string.
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Ordered by the name's bytes, then plain entries before directories.
bool entry_less(const safe_fs::DirEntry& a, const safe_fs::DirEntry& b) {
  // Byte order is case-sensitive: "B" (0x42) comes before "a" (0x61).
  if (a.name != b.name) return a.name < b.name;
  return !a.is_dir && b.is_dir;
}

// Folders first, each part by the name's bytes: the order the window shows, so that pages read one
// after another join into it.
bool folders_first_less(const safe_fs::DirEntry& a, const safe_fs::DirEntry& b) {
  // A folder "z" comes before a file "a". Equal entries compare false both ways, as the heap in
  // list_smallest requires.
  if (a.is_dir != b.is_dir) return a.is_dir;
  return a.name < b.name;
}

using EntryLess = bool (*)(const safe_fs::DirEntry&, const safe_fs::DirEntry&);

struct Listed {
  std::vector<safe_fs::DirEntry> smallest;  // sorted
  // Counts the entries that were read but not kept as well, so callers can tell whether more
  // follow a page.
  std::uint64_t count = 0;
  safe_fs::DirectoryHandle directory;
};

// Reads every entry, keeping only the `keep` smallest.
Result<Listed> list_smallest(std::string_view path, const platform::FileIdentity& identity, std::uint64_t keep,
                             std::stop_token stop, EntryLess less = entry_less) {
  auto listing = safe_fs::open_verified_dir_listing(path, identity);
  if (!listing) return fail(listing.error());
  // A priority_queue has at its top the element its comparator ranks last, so the plain order puts
  // the largest held entry there, the next one to evict.
  auto greater_first = [less](const safe_fs::DirEntry& a, const safe_fs::DirEntry& b) { return less(a, b); };
  std::priority_queue<safe_fs::DirEntry, std::vector<safe_fs::DirEntry>, decltype(greater_first)> held(greater_first);
  std::uint64_t count = 0;
  while (true) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    if (stop.stop_requested()) return fail(AppError::cancelled());
    ++count;
    // With keep 3 and names d, a, c, b, the first three are held, then b is less than the top d
    // and replaces it, leaving a, b, c and a count of 4. With keep 0 nothing is held, and top() is
    // not called on an empty heap.
    if (held.size() < keep) {
      held.push(std::move(**entry));
    } else if (keep > 0 && less(**entry, held.top())) {
      held.pop();
      held.push(std::move(**entry));
    }
  }
  // Catches a stop requested after the last entry, or in an empty directory, where the check
  // inside the loop is not reached.
  if (stop.stop_requested()) return fail(AppError::cancelled());
  Listed listed{{}, count, std::move(listing->directory)};
  listed.smallest.reserve(held.size());
  // The heap gives its largest entry first: c, b, a comes out and is reversed to a, b, c.
  while (!held.empty()) {
    listed.smallest.push_back(held.top());
    held.pop();
  }
  std::reverse(listed.smallest.begin(), listed.smallest.end());
  return listed;
}

// The make callable builds the page's record from the directory handle, the joined path and the
// entry; it is all that differs between the two callers.
template <class Entry, class Make>
Result<DirectoryPage<Entry>> read_page(std::string_view path, std::optional<std::uint64_t> offset_given,
                                       std::optional<std::uint64_t> limit_given, std::stop_token stop, Make make) {
  const std::uint64_t limit = limit_given.value_or(kMaxPageEntries);
  if (limit < 1 || limit > kMaxPageEntries) return fail(AppError::invalid(std::string(kLimitText)));
  const std::uint64_t offset = offset_given.value_or(0);
  // The sum saturates instead of wrapping: offset 2^64 - 10 with limit 2000 would otherwise give
  // 1990, an end before the start.
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - limit
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + limit;

  struct stat st {};
  // lstat reports a link itself, so a path that is a link to a directory is refused below.
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return fail(AppError::io_from_errno(errno, paths::display_path(std::string(path))));
  }
  if (!S_ISDIR(st.st_mode)) return fail(AppError::invalid(std::string(kNotDirectoryText)));

  // This identity is what the listing is opened against and what the last look must equal. A path
  // that vanished since lstat counts as changed, not as missing.
  auto first = safe_fs::stat_path(path);
  if (!first) return fail(first.error());
  if (!*first) return fail(directory_changed(path));

  // Entries before the offset must be held too, since a position is known only by counting from
  // the smallest: offset 4000 and limit 2000 hold up to 6000.
  auto listed = list_smallest(path, **first, end, stop);
  if (!listed) {
    // Replaced or removed while it was opened for listing.
    if (listed.error().kind() == ErrorKind::Conflict || listed.error().os_kind() == "not found") {
      return fail(directory_changed(path));
    }
    return fail(listed.error());
  }

  DirectoryPage<Entry> page;
  page.path = util::utf8_lossy(paths::display_path(std::string(path)));
  // With offset 4000, limit 2000 and 4500 entries, end is 6000 and stop_at 4500, so the page has
  // 500 entries. An offset at or past the count gives an empty page.
  const std::uint64_t stop_at = std::min<std::uint64_t>(listed->count, end);
  for (std::uint64_t i = offset; i < stop_at; ++i) {
    if (stop.stop_requested()) return fail(AppError::cancelled());
    const auto& entry = listed->smallest[static_cast<std::size_t>(i)];
    page.entries.push_back(make(listed->directory, join(path, entry.name), entry));
  }

  // This look comes after the entries' metadata was read, so the check covers that work as well as
  // the listing.
  auto last = safe_fs::stat_path(path);
  if (!last || !*last || **last != **first) return fail(directory_changed(path));
  // A page that ends exactly at the count is not truncated: 2000 entries with end 2000 give no
  // next offset.
  page.truncated = end < listed->count;
  if (page.truncated) page.next_offset = end;
  return page;
}

}  // namespace

std::string format_modified_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  const auto when = util::Clock::time_point{std::chrono::duration_cast<util::Clock::duration>(
      std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanoseconds})};
  return util::format_timestamp_offset(when);
}

AgentDirectoryEntry make_directory_entry(std::string_view joined_path, std::string_view name, bool is_dir) {
  return AgentDirectoryEntry{util::utf8_lossy(name), util::utf8_lossy(paths::display_path(std::string(joined_path))),
                             is_dir};
}

DirectoryEntryInfo make_directory_entry_info(const safe_fs::DirectoryHandle& dir, std::string_view joined_path,
                                             std::string_view name, bool is_dir) {
  DirectoryEntryInfo info;
  info.name = util::utf8_lossy(name);
  info.path = util::utf8_lossy(paths::display_path(std::string(joined_path)));
  info.is_dir = is_dir;
  // Judged on the raw name, before invalid bytes are replaced for display.
  if (const auto refusal = paths::windows_name_refusal(name)) info.refusal = std::string(*refusal);
  struct stat st {};
  // A failure is not passed on: an entry deleted since it was listed still gets its record, with
  // is_dir as the listing gave it.
  if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const auto status = platform::file_status_from_stat(st);
    info.is_dir = is_dir || status.is_dir();
    info.size = status.size;
    info.modified = format_modified_time(status.modified_seconds, status.modified_nanoseconds);
  }
  return info;
}

Result<AgentDirectoryListing> read_agent_directory_listing(std::string_view path, std::optional<std::uint64_t> offset,
                                                           std::optional<std::uint64_t> limit, std::stop_token stop) {
  return read_page<AgentDirectoryEntry>(
      path, offset, limit, stop,
      [](const safe_fs::DirectoryHandle&, const std::string& joined, const safe_fs::DirEntry& entry) {
        // The directory handle is ignored: this form carries no size or time, so no entry's
        // metadata is read.
        return make_directory_entry(joined, entry.name, entry.is_dir);
      });
}

Result<AgentDirectoryPage> read_directory_info_page(std::string_view path, std::optional<std::uint64_t> offset,
                                                    std::optional<std::uint64_t> limit, std::stop_token stop) {
  return read_page<DirectoryEntryInfo>(
      path, offset, limit, stop,
      [](const safe_fs::DirectoryHandle& dir, const std::string& joined, const safe_fs::DirEntry& entry) {
        return make_directory_entry_info(dir, joined, entry.name, entry.is_dir);
      });
}

namespace {

// The plain listing's first steps: a relative path (never read), a missing path or one that is no
// directory gives nothing to list; else the `keep` smallest entries in the order given.
Result<std::optional<Listed>> list_plain(std::string_view path, std::uint64_t keep, std::stop_token stop, EntryLess less) {
  // A relative path would be read against whatever the process's working folder happens to be.
  if (!std::filesystem::path(path).is_absolute()) return std::optional<Listed>{};
  auto dir = safe_fs::open_dir_for_listing(path);
  if (!dir) {
    const auto& error = dir.error();
    // Only these two errors mean there is nothing to list; any other goes to the caller.
    if (error.os_kind() == "not found" || error.text() == kNotDirectoryComponentText) return std::optional<Listed>{};
    return fail(error);
  }
  // The path is opened a second time here, held to the identity of the directory just opened.
  // Unlike in read_page, an error from this step keeps its own kind.
  auto listed = list_smallest(path, dir->status().identity, keep, stop, less);
  if (!listed) return fail(listed.error());
  return std::optional<Listed>(std::move(*listed));
}

}  // namespace

Result<std::vector<DirectoryEntryInfo>> list_directory_entries(std::string_view path, std::size_t limit) {
  // A default stop_token can never be asked to stop, so this listing runs to its end. The limit is
  // not range-checked; 0 gives an empty list.
  auto listed = list_plain(path, limit, std::stop_token(), entry_less);
  if (!listed) return fail(listed.error());
  if (!*listed) return std::vector<DirectoryEntryInfo>{};
  std::vector<DirectoryEntryInfo> entries;
  entries.reserve((*listed)->smallest.size());
  for (const auto& entry : (*listed)->smallest) {
    entries.push_back(make_directory_entry_info((*listed)->directory, join(path, entry.name), entry.name, entry.is_dir));
  }
  return entries;
}

Result<DirectoryEntriesPage> list_directory_page(std::string_view path, std::uint64_t offset, std::uint64_t limit,
                                                 std::stop_token stop) {
  // Checked before the path is looked at, so a bad limit fails even where the path would give an
  // empty page.
  if (limit < 1 || limit > kMaxPageEntries) return fail(AppError::invalid(std::string(kLimitText)));
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - limit
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + limit;
  auto listed = list_plain(path, end, stop, folders_first_less);
  if (!listed) return fail(listed.error());
  DirectoryEntriesPage page;
  page.path = util::utf8_lossy(paths::display_path(std::string(path)));
  if (!*listed) return page;
  const Listed& held = **listed;
  page.total = held.count;
  // At most `end` entries were kept, so the size bounds the page: offset 2000 and limit 2000 in a
  // folder of 5000 give positions 2000 to 3999 and next offset 4000.
  for (std::uint64_t i = offset; i < held.smallest.size(); ++i) {
    if (stop.stop_requested()) return fail(AppError::cancelled());
    const auto& entry = held.smallest[static_cast<std::size_t>(i)];
    page.entries.push_back(make_directory_entry_info(held.directory, join(path, entry.name), entry.name, entry.is_dir));
  }
  // Each call lists the folder anew, so pages join without gaps or repeats only while its entries
  // stay the same.
  if (end < held.count) page.next_offset = end;
  return page;
}

}  // namespace vlm::file_reads
