// The Baldur's Gate 3 mod settings check: the text of modsettings.lsx in, one refusal or the
// findings (message and 1-based line of the element) out. Pure.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "mods/diagnostics/report.hpp"

namespace vlm::diagnostics {

inline constexpr std::size_t kMaxModSettingsBytes = 1'048'576;
inline constexpr std::size_t kMaxModSettingsNodes = 32'768;
inline constexpr std::string_view kModSettingsTooLargeText = "BG3 XML 超出安全解析大小";

Bg3CheckResult check_bg3_modsettings(std::string_view text,
                                     std::size_t max_findings = std::numeric_limits<std::size_t>::max());

// A UUID in one of the standard textual forms (32 digits; 8-4-4-4-12; that in braces; that after
// "urn:uuid:"), after trimming white space and one pair of parentheses; its 32 digits in lower
// case.
std::optional<std::string> parse_mod_uuid(std::string_view value);

}  // namespace vlm::diagnostics
