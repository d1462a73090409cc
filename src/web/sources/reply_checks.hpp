// Strict readers of the reply parts that decide whether a download may resume (Content-Range,
// ETag, Content-Encoding) and of the hashes a source declares. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "web/sources/file_hashes.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::sources {

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// True unless the header is absent or exactly "identity".
bool has_content_encoding(std::optional<std::string_view> value);
// The whole value, quotes included, when it is a strong entity tag.
std::optional<std::string> parse_strong_etag(std::optional<std::string_view> value);
// "bytes start-end/total" with start <= end < total.
Result<ContentRange> parse_content_range(std::optional<std::string_view> value);
// Every declared hash has its length (sha256 64, sha512 128, sha1 40, md5 32) and is hexadecimal.
Status parse_source_hash_hex(const FileHashes& hashes);
// Every declared hash equals its computed value, ignoring ASCII case.
bool source_hashes_match(const FileHashes& declared, const FileHashes& computed);
// True when a kind is given and the leading bytes do not carry its signature.
bool header_mismatches_kind(std::optional<WebArchiveKind> kind, std::span<const std::uint8_t> leading);

}  // namespace vlm::sources
