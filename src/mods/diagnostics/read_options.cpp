/*
 * Refuses page options that contain a zero and lowers the others to fixed ceilings.
 * effective_limits has no zero test of its own and passes a 0 through, so it relies on
 * check_read_options having run before it.
 */
#include "mods/diagnostics/read_options.hpp"

#include <algorithm>

namespace vlm::diagnostics {

Status check_read_options(const ReadOptions& o) {
  for (const std::uint64_t value : {o.max_files, o.max_bytes_per_file, o.max_total_bytes, o.max_lines_per_file,
                                    o.max_line_chars, o.max_directory_entries, o.max_evidence}) {
    if (value == 0) return std::unexpected(AppError::invalid("诊断分页参数必须为正数"));
  }
  return {};
}

ReadLimits effective_limits(const ReadOptions& o, ReadMode mode) {
  ReadLimits limits;
  limits.files = std::min<std::uint64_t>(o.max_files, 32);
  limits.bytes_per_part = std::min<std::uint64_t>(o.max_bytes_per_file, 1'048'576);
  limits.bytes_per_page = std::min<std::uint64_t>(o.max_total_bytes, 4'194'304);
  // Diagnose takes the smallest of three numbers: the defaults of 2000 lines and 64 pieces of
  // evidence give 64 lines, where Plain gives 2000.
  limits.lines_per_page = mode == ReadMode::Plain ? std::min<std::uint64_t>(o.max_lines_per_file, 10'000)
                                                  : std::min({o.max_lines_per_file, o.max_evidence, std::uint64_t{128}});
  limits.line_chars = std::min<std::uint64_t>(o.max_line_chars, 8192);
  limits.directory_entries = std::min<std::uint64_t>(o.max_directory_entries, 2048);
  limits.evidence = std::min<std::uint64_t>(o.max_evidence, 128);
  return limits;
}

}  // namespace vlm::diagnostics
