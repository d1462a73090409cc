// The options of a diagnostic read (`ReadOptions`): what a caller may ask for, the defaults, and
// the limits that take effect after the caps. Read from a JSON object or from an array of the
// same nine values. Pure.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "mods/diagnostics/text_decoding.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::diagnostics {

struct ReadOptions {
  std::uint64_t max_files = 16;
  std::uint64_t max_bytes_per_file = 262'144;
  std::uint64_t max_total_bytes = 2'097'152;
  std::uint64_t max_lines_per_file = 2000;
  std::uint64_t max_line_chars = 2048;
  std::uint64_t max_directory_entries = 256;
  std::uint64_t max_evidence = 64;
  std::optional<LegacyLogEncoding> legacy_log_encoding;
  page_tasks::PageRequest page;

  bool operator==(const ReadOptions&) const = default;
};

// `read_logs` reads plainly; `diagnose_game` runs the family checks and keeps pages smaller.
enum class ReadMode : std::uint8_t { Plain, Diagnose };

struct ReadLimits {
  std::uint64_t files = 0;
  std::uint64_t bytes_per_part = 0;
  std::uint64_t bytes_per_page = 0;
  std::uint64_t lines_per_page = 0;
  std::uint64_t line_chars = 0;
  std::uint64_t directory_entries = 0;
  std::uint64_t evidence = 0;

  bool operator==(const ReadLimits&) const = default;
};

// Invalid "诊断分页参数必须为正数" when any of the seven numbers is 0.
Status check_read_options(const ReadOptions& options);
// Values above the caps act as the caps.
ReadLimits effective_limits(const ReadOptions& options, ReadMode mode);

}  // namespace vlm::diagnostics

template <>
struct vlm::json::Enum<vlm::diagnostics::LegacyLogEncoding> {
  static constexpr std::string_view names[] = {"windows-1252", "windows-1251", "gbk", "big5", "shift_jis"};
};

template <>
struct vlm::json::Record<vlm::diagnostics::ReadOptions> {
  using T = vlm::diagnostics::ReadOptions;
  static constexpr std::string_view name = "ReadOptions";
  static constexpr auto fields = std::tuple{field("maxFiles", &T::max_files).default_if_absent(),
                                            field("maxBytesPerFile", &T::max_bytes_per_file).default_if_absent(),
                                            field("maxTotalBytes", &T::max_total_bytes).default_if_absent(),
                                            field("maxLinesPerFile", &T::max_lines_per_file).default_if_absent(),
                                            field("maxLineChars", &T::max_line_chars).default_if_absent(),
                                            field("maxDirectoryEntries", &T::max_directory_entries).default_if_absent(),
                                            field("maxEvidence", &T::max_evidence).default_if_absent(),
                                            field("legacyLogEncoding", &T::legacy_log_encoding).default_if_absent(),
                                            field("page", &T::page).default_if_absent()};
};
