// The text rules of version metadata the sites publish: bounded, non-blank texts without control
// characters, lists of such texts, and publication dates written again in RFC 3339 form with the
// offset they carried. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::sources {

// A JSON string, not blank, at most `limit` bytes, no C0 or C1 control character; else Other
// `error_text`.
Result<std::string> check_version_text(const nlohmann::json* value, std::size_t limit, std::string_view error_text);
// An array of at most `entries` such texts of 64 bytes each.
Result<std::vector<std::string>> check_version_text_list(const nlohmann::json* value, std::size_t entries);
// "date T hh:mm:ss[.fff|.ffffff|.fffffffff]+HH:MM" (UTC as +00:00); none when not RFC 3339.
std::optional<std::string> rewrite_rfc3339(std::string_view text);

}  // namespace vlm::sources
