// Directory pages and entries: the directory form of the agent's read, read_dir_page, and the
// plain listing behind read_dir. Lists through the safe file layer (no link followed, the folder
// proven to stay the same object); reads entry metadata relative to the listed directory.
// Touches the disk; blocking; holds no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/safe_fs/directory_handle.hpp"
#include "files/file_reads/read_records.hpp"

namespace vlm::file_reads {

// The entry of the agent's directory form: the name (invalid UTF-8 replaced) and the display
// text of the joined path.
AgentDirectoryEntry make_directory_entry(std::string_view joined_path, std::string_view name, bool is_dir);
// As make_directory_entry, with the size and last-write time of the entry's own metadata, read
// without following links relative to the listed directory; size 0 and an empty time when it
// cannot be read. "is_dir" is also true for an entry the metadata shows as a directory. A name
// the program would not write carries its refusal.
DirectoryEntryInfo make_directory_entry_info(const safe_fs::DirectoryHandle& dir, std::string_view joined_path,
                                             std::string_view name, bool is_dir);

// Last-write time as RFC 3339 in UTC: "+00:00", and a fraction of 3, 6 or 9 digits only when it is
// not zero (120 ms is ".120").
std::string format_modified_time(std::int64_t seconds, std::uint32_t nanoseconds);

// Steps shared by both directory pages, on an already resolved path: the limit (1 to 2000,
// default 2000), the path a plain directory, its identity kept from the first look to the last
// ("目录对象已改变: {}"), at most offset + limit entries held while listing, in name byte order.
Result<AgentDirectoryListing> read_agent_directory_listing(std::string_view path, std::optional<std::uint64_t> offset,
                                                           std::optional<std::uint64_t> limit, std::stop_token stop);
Result<AgentDirectoryPage> read_directory_info_page(std::string_view path, std::optional<std::uint64_t> offset,
                                                    std::optional<std::uint64_t> limit, std::stop_token stop);

// The first `limit` entries of a directory in name byte order; a relative path (never read), a
// path that is no directory or a missing one gives an empty list; a failure to list is an Io error.
Result<std::vector<DirectoryEntryInfo>> list_directory_entries(std::string_view path, std::size_t limit);

// One page of a whole directory, folders first and each part in name byte order, with the count of
// all its entries: positions `offset` up to `offset + limit` (limit 1 to 2000, else Invalid). What
// list_directory_entries gives no list for gives an empty page of no entries.
Result<DirectoryEntriesPage> list_directory_page(std::string_view path, std::uint64_t offset, std::uint64_t limit,
                                                 std::stop_token stop);

}  // namespace vlm::file_reads
