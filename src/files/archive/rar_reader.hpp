// RAR 1.5-4 and RAR 5 block headers read by the program itself, without any RAR library: the
// entries with their sizes and CRC-32s, or a refusal. Only single-volume, unencrypted archives of
// plain files and folders whose every header passes its CRC and whose structure leaves no byte
// unexplained pass. Data areas are skipped, never decompressed: 7-Zip checks them afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "files/archive/budgeted_reader.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {

inline constexpr std::uint64_t kRarMetadataBudget = 67'108'864;

struct RarEntry {
  ArchiveEntry entry;
  std::uint32_t crc_present = 0;
  std::uint32_t crc = 0;
};

// A RAR 4 name field: ASCII, UTF-8, or the packed Unicode form after a zero byte.
Result<std::string> decode_rar4_name(std::span<const std::uint8_t> field, bool unicode);

Result<std::vector<RarEntry>> read_rar_catalog(BudgetedReader& reader, std::uint64_t length);

}  // namespace vlm::archive
