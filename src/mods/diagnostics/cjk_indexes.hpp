// Pointer indexes of the GBK (gb18030), Big5 and Shift_JIS decoders, generated from a pinned
// table source by scripts/generate_cjk_indexes.mjs. A zero entry has no code point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlm::diagnostics::cjk {

inline constexpr std::size_t kGb18030IndexSize = 126 * 190;
inline constexpr std::size_t kGb18030RangeCount = 207;
inline constexpr std::size_t kBig5IndexSize = 126 * 157;
inline constexpr std::size_t kJis0208IndexSize = 11280;

extern const std::uint16_t kGb18030Index[kGb18030IndexSize];
// Four-byte gb18030 ranges: the pointer where a range starts and its first code point,
// ascending.
extern const std::uint32_t kGb18030RangePointers[kGb18030RangeCount];
extern const std::uint32_t kGb18030RangeCodePoints[kGb18030RangeCount];
extern const std::uint32_t kBig5Index[kBig5IndexSize];
extern const std::uint16_t kJis0208Index[kJis0208IndexSize];

}  // namespace vlm::diagnostics::cjk
