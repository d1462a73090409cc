// The screen of a ZIP entry header's extra-field block for readers that take only plain entries
// (the mod-jar manifest reader of the diagnostics): a block whose records run past its end, leave
// stray bytes, or carry ZIP64 information is refused; the strict screen also refuses the Unix,
// Info-ZIP Unicode path, ASi Unix and AES records. Pure.
#pragma once

#include <cstdint>
#include <span>

namespace vlm::archive {

enum class ExtraFieldScreen { Lenient, Strict };

// True when the block is accepted.
bool screen_zip_extra_fields(std::span<const std::uint8_t> block, ExtraFieldScreen mode);

}  // namespace vlm::archive
