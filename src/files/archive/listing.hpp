// The entry points through which the rest of the program uses archives: a listing for install
// planning (with the archive's SHA-256 checked before and after), a listing for previews, and the
// extraction into a new staging folder whose files are exactly what the check pass read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/platform/file_identity.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {

struct ArchiveListing {
  ArchiveKind format = ArchiveKind::Zip;
  std::vector<ArchiveEntry> entries;
  std::uint64_t total_size = 0;
  std::optional<std::string> stripped_root;
};
// {"format","entries","total_size","stripped_root"}
void to_json(nlohmann::ordered_json& out, const ArchiveListing& listing);

struct StagingFolder {
  std::string path;
  platform::FileIdentity identity;
};

struct ExtractionResult {
  ArchiveListing listing;
  std::vector<ArchiveFileDigest> files;  // staging path and SHA-256, in extraction order
  StagingFolder staging;
};

struct StagedArchive {
  ArchiveListing listing;
  std::map<std::string, std::string> files;  // staging path → SHA-256, sorted by path
  StagingFolder staging;
};

inline constexpr std::uint64_t kStagingReservePerPath = 4'096;

Result<ArchiveListing> finish_archive_listing(ArchiveKind kind, const ArchiveCatalog& catalog);
Result<ArchiveListing> list_archive_for_install(std::string_view path, std::string_view expected_sha256,
                                                std::stop_token cancel);
Result<ArchiveListing> list_archive_page(std::string_view path, std::stop_token cancel);

// A page of a listing for the preview tool: the whole listing when neither offset nor limit is
// given, otherwise at most `limit` (1 to 200, default 50) entries from `offset` on, with
// "total_entries" and "next_offset".
nlohmann::ordered_json archive_listing_page(const ArchiveListing& listing, std::optional<std::uint64_t> offset,
                                            std::optional<std::uint64_t> limit);

Result<ExtractionResult> extract_archive_entries(int source, ArchiveKind kind, std::string_view destination,
                                                 const std::optional<std::string>& expected_sha256, std::stop_token cancel);
Result<StagedArchive> extract_archive_to_staging(std::string_view path, std::string_view destination,
                                                 std::string_view expected_sha256, std::stop_token cancel);

}  // namespace vlm::archive
