// The check an import makes on its validated one-entry plan: the entry must be exactly the copy
// it asked for, of the archive it fingerprinted, onto a place where nothing stood. Pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "records/file_plan.hpp"

namespace vlm::imports {

struct ExpectedImportCopy {
  std::filesystem::path source;       // the archive in its scratch folder
  std::filesystem::path destination;  // its place in the library
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// A copy from the expected source to the expected destination (paths compared component by
// component), with no `before`, a "file" source fingerprint of the expected size and digest (byte
// for byte), and the impact "add".
bool matches_import_copy_entry(const ExpectedImportCopy& expected, const records::PlannedEntry& entry);

}  // namespace vlm::imports
