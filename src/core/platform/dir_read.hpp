// Reading an open directory: its raw records (getdents64) into a caller's buffer, with the record
// layout, or simply all of its names. Raw records are not trusted here; callers validate them.
// Touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/platform/unique_fd.hpp"

namespace vlm::platform {

// Layout of one struct linux_dirent64 record.
inline constexpr std::size_t kDirentInodeOffset = 0;
inline constexpr std::size_t kDirentReclenOffset = 16;
inline constexpr std::size_t kDirentTypeOffset = 18;
inline constexpr std::size_t kDirentNameOffset = 19;
inline constexpr std::size_t kDirentAlignment = 8;

// Fills `buffer` with the next records; the number of bytes filled, 0 at the end, or the errno.
std::expected<std::size_t, int> read_directory_records(int dir_fd, std::span<std::byte> buffer);

// Moves the directory's read position back to its first record.
std::expected<void, int> rewind_directory(int dir_fd);

// Every name of the open directory except "." and "..", in the order the file system gives them,
// or the errno of the failed read. Takes the descriptor over: pass a dup() to keep using the
// directory afterwards.
std::expected<std::vector<std::string>, int> read_directory_names(UniqueFd dir);

}  // namespace vlm::platform
