// Screening of what web searches bring back before it is kept or shown: result texts lose their
// hidden characters, oversized texts and texts that name a local file are replaced by markers, and
// only links to public web hosts are accepted. The local-path test is `contains_private_path` in
// web/search/public_query.hpp. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace vlm::web_search {

inline constexpr std::string_view kOversizedTextMarker = "[OVERSIZED_TEXT_OMITTED]";
inline constexpr std::string_view kPrivatePathMarker = "[PRIVATE_PATH_OMITTED]";
// Texts longer than this are not examined at all.
inline constexpr std::size_t kMaxScreenedTextBytes = 16384;

// C0 and C1 controls (tab and line breaks included), DEL, and the bidirectional embeddings,
// overrides and isolates.
bool is_hidden_character(char32_t c);

// The text without hidden characters, cut before the first character that would pass
// `byte_limit` (never inside a character) and trimmed of white space; a marker instead when the
// text is oversized or names a local path.
std::string redact_stored_text(std::string_view text, std::size_t byte_limit);

// The parsed link when it is an http or https address of a public host without a login; nothing
// when it is refused (white space or hidden characters anywhere, unparsable, local or reserved
// host names, single-label names, non-public IP addresses).
std::optional<url::Url> validate_web_archive_url(std::string_view text);

}  // namespace vlm::web_search
