// The master files a Bethesda plugin declares, read from the TES4 record at the start of the
// file: only its MAST subrecords are interpreted, nothing is decompressed, and every limit of
// the reader is reported rather than worked around. The parser is pure; the reader opens the
// file read-only through the diagnostic path checks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "mods/diagnostics/diagnostic_paths.hpp"

namespace vlm::diagnostics {

// Bytes read from the start of one plugin at most.
inline constexpr std::size_t kTes4PrefixBytes = 262'144;
// Header bytes read per diagnosis at most, over all plugins.
inline constexpr std::uint64_t kTes4RunBudgetBytes = 4ull * 1024 * 1024;
inline constexpr std::uint32_t kTes4MaxDataBytes = 131'072;
inline constexpr std::size_t kTes4MaxSubrecords = 4'096;
inline constexpr std::size_t kTes4MaxMasters = 256;
inline constexpr std::uint32_t kTes4CompressedFlag = 0x00040000;

struct PluginHeaderError {
  enum class Kind { Missing, Unreadable, Invalid, Limited };
  Kind kind = Kind::Invalid;
  std::string reason;  // empty for Missing

  bool operator==(const PluginHeaderError&) const = default;
};

using Tes4Masters = std::expected<std::vector<std::string>, PluginHeaderError>;

// The masters in the order of their MAST subrecords. `bytes` is a prefix of the file (or all
// of it) and `file_size` the file's full size, which tells a cut prefix from a cut file.
Tes4Masters parse_tes4_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// Reads the head of one plugin (at most 262,144 bytes, never more than `budget`, which is
// lowered by what was read) after the diagnostic path checks, makes sure the file did not change
// meanwhile, and parses it. Missing when the file does not exist.
Tes4Masters read_tes4_data(const DiagnosticRoots& roots, const std::filesystem::path& path, std::uint64_t& budget);

// Invalid "TES4 子记录大小溢出".
PluginHeaderError tes4_size_overflow_error();

}  // namespace vlm::diagnostics
