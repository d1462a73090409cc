// tar archives read by the program's own parser: ustar, pax and GNU long names, plain or
// compressed with gzip or bzip2. Only regular files and folders pass; links, devices, sparse
// files, global headers and dangling or repeated extensions are refused, checksums are verified
// and every padding and the trailer must be zero.
#pragma once

#include "files/archive/budgeted_reader.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {

inline constexpr std::uint64_t kTarHeaderBudget = 134'217'728;
inline constexpr std::uint64_t kTarLongestExtension = 65'536;
inline constexpr std::uint64_t kTarLongestTrailer = 16'777'216;

Status read_tar_catalog(BudgetedReader& reader, ArchiveCatalog& catalog);
// A whole tar stream from any reader (7-Zip's output of a compressed tar among them).
Status parse_tar_stream(ByteReader& stream, ArchiveCatalog& catalog);

}  // namespace vlm::archive
