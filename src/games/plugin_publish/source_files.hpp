// The files of a publication source: the check that a path is a managed package path reached
// without a link or redirection, and the bounded reading of a package folder's two files into
// publication records. Reads the disk; takes no lock and writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/publication.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::plugin_publish {

// What the catalog can carry of each file; a larger source could never be published, so it is
// refused before it is read.
inline constexpr std::uint64_t kMaxAdapterJsonBytes = 262144;
inline constexpr std::uint64_t kMaxSkillMarkdownBytes = 131072;

// The data root is still a plain folder; `path` is absolute, inside it, without ".." (else
// PathEscape "Publication source is not a managed package path"); no component below the data
// root is a link (Denied "Publication source contains a symlink"); the path is its own canonical
// form (Denied "Publication source was redirected"). "." components and repeated or trailing
// separators do not count: the answer is the path without them. Metadata failures are Io errors.
Result<std::filesystem::path> check_publication_source_path(const storage_location::ManagedRoots& roots,
                                                            const std::filesystem::path& path);

// One file of a package folder, its path checked before and after the read, read as UTF-8 within
// `limit` (Invalid "文本文件超过读取上限" before any byte is read above it).
Result<records::PublicationFile> read_publication_file(const storage_location::ManagedRoots& roots,
                                                       const std::filesystem::path& dir, std::string_view name,
                                                       std::uint64_t limit);

// The folder checked (Invalid "Publication source is not a directory"; Denied "Publication
// package must contain exactly adapter.json and SKILL.md", listing at most three entries), then
// adapter.json and SKILL.md read within the catalog's limits.
Result<records::PublicationFiles> read_publication_package(const storage_location::ManagedRoots& roots,
                                                           const std::filesystem::path& dir);

}  // namespace vlm::plugin_publish
