/*
 * Judges what a server declares about a download: content encoding, ETag, byte range, hashes and
 * the leading bytes of an archive. The functions keep no state and make no requests. An unusable
 * ETag simply comes back as absent, while a malformed range or hash is an error. Declared hashes
 * are checked for form by one function and compared with computed ones by another.
 */
#include "web/sources/reply_checks.hpp"

#include <algorithm>
#include <charconv>

#include "core/util/ascii_text.hpp"

namespace vlm::sources {
namespace {

bool visible_or_tab(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// One leading plus is tolerated: "+5" gives 5, while "++5", "-5" and an empty text give nothing. A
// number too large for 64 bits makes from_chars report an error and is refused, not wrapped.
std::optional<std::uint64_t> content_range_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool has_content_encoding(std::optional<std::string_view> value) { return value && *value != "identity"; }

std::optional<std::string> parse_strong_etag(std::optional<std::string_view> value) {
  if (!value || !visible_or_tab(*value)) return std::nullopt;
  const auto v = *value;
  // A weak tag such as W/"abc" fails here because it does not begin with a quote. An accepted tag
  // is returned with its quotes.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  const auto inner = v.substr(1, v.size() - 2);
  if (!std::ranges::all_of(inner, [](char c) { return c == '!' || (c >= '#' && c <= '~'); })) return std::nullopt;
  return std::string(v);
}

Result<ContentRange> parse_content_range(std::optional<std::string_view> value) {
  if (!value || !visible_or_tab(*value)) return fail(AppError::invalid("206 缺少 Content-Range"));
  if (!value->starts_with("bytes ")) return fail(AppError::invalid("Content-Range 格式无效"));
  const auto rest = value->substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(AppError::invalid("Content-Range 格式无效"));
  // The dash is looked for only before the slash. "bytes 0-499/1234" gives 0, 499 and 1234; a
  // total of "*" fails the number check.
  const auto dash = rest.substr(0, slash).find('-');
  if (dash == std::string_view::npos) return fail(AppError::invalid("Content-Range 格式无效"));
  const auto start = content_range_number(rest.substr(0, dash));
  const auto end = content_range_number(rest.substr(dash + 1, slash - dash - 1));
  const auto total = content_range_number(rest.substr(slash + 1));
  if (!start || !end || !total) return fail(AppError::invalid("Content-Range 数值无效"));
  // The end is inclusive, so it must stay below the total: 0-499/500 passes and 0-500/500 does
  // not.
  if (!(*start <= *end && *end < *total)) return fail(AppError::invalid("Content-Range 范围无效"));
  return ContentRange{*start, *end, *total};
}

Status parse_source_hash_hex(const FileHashes& hashes) {
  const std::pair<const std::optional<std::string>*, std::size_t> checks[] = {
      {&hashes.sha256, 64}, {&hashes.sha512, 128}, {&hashes.sha1, 40}, {&hashes.md5, 32}};
  for (const auto& [text, length] : checks) {
    if (!*text) continue;
    const bool hex = std::ranges::all_of(
        **text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    if ((*text)->size() != length || !hex) return fail(AppError::invalid("来源 hash 格式无效"));
  }
  return {};
}

bool source_hashes_match(const FileHashes& declared, const FileHashes& computed) {
  const std::pair<const std::optional<std::string>*, const std::optional<std::string>*> pairs[] = {
      {&declared.sha256, &computed.sha256},
      {&declared.sha512, &computed.sha512},
      {&declared.sha1, &computed.sha1},
      {&declared.md5, &computed.md5}};
  for (const auto& [want, have] : pairs) {
    if (!*want) continue;
    // A declared hash without a computed partner counts as a mismatch. If none is declared the
    // result is true, so true alone does not show that anything was compared.
    if (!*have || !util::equal_ignoring_ascii_case(**want, **have)) return false;
  }
  return true;
}

bool header_mismatches_kind(std::optional<WebArchiveKind> kind, std::span<const std::uint8_t> leading) {
  if (!kind) return false;
  // The min keeps first() within its precondition when fewer than eight bytes are available.
  return !matches_archive_magic(*kind, leading.first(std::min<std::size_t>(leading.size(), 8)));
}

}  // namespace vlm::sources
