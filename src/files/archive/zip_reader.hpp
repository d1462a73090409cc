// The ZIP catalogue: end records and the central directory are located and checked by the
// program's own rules before any entry is believed, the directory is parsed from one memory copy,
// every entry's data range is fixed from its local header, and then each entry's content
// (stored, deflate, bzip2, Zstandard) goes through the per-entry consumer.
#pragma once

#include <string_view>

#include "core/platform/unique_fd.hpp"
#include "files/archive/budgeted_reader.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {

Status read_zip_catalog(BudgetedReader& reader, ArchiveCatalog& catalog);

// Unpacks the program's own runtime archive into `destination`, refusing symbolic links and
// names that leave the folder. None of the catalogue checks apply.
Status check_runtime_archive_links(platform::UniqueFd archive, std::string_view destination);

// Bytes as text: UTF-8 when they are valid UTF-8, otherwise read as code page 437.
std::string zip_name_text(std::string_view raw);

}  // namespace vlm::archive
