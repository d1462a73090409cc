// Keeps the credentials the program hands to an outside MCP server out of what that server sends
// back: a result that repeats an API key or token has it replaced by "[REDACTED]" before it is
// stored, shown or sent to the model, and a result that still shows one once written as text is
// withheld. All secrets of a connection are found by one compiled search (leftmost match; at one
// place the longest secret wins). Pure; a filter is read-only once built and may be shared between
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::credential_filter {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kInitFailedText = "Cannot initialize MCP credential filter";
inline constexpr std::string_view kUnserializableText = "Cannot serialize filtered MCP result";
inline constexpr std::string_view kWithheldText = "MCP result withheld by credential filter";
inline constexpr std::string_view kResultTooLargeText = "MCP result exceeds 1 MiB; inspect state before retry";
// The largest JSON text redact_mcp_result works on.
inline constexpr std::size_t kMaxRedactedResultBytes = 1024 * 1024;

class McpCredentialFilter {
 public:
  // The empty filter: matches nothing.
  McpCredentialFilter() = default;

  bool empty() const { return patterns_.empty(); }
  // The patterns in matching order: longest first, then in byte order, without repeats.
  const std::vector<std::string>& patterns() const { return patterns_; }

  // Where the leftmost pattern occurs at or after `from`: its start and length; none without one.
  struct Found {
    std::size_t start = 0;
    std::size_t length = 0;
  };
  std::optional<Found> find(std::string_view text, std::size_t from) const;

 private:
  friend Result<McpCredentialFilter> build_mcp_credential_filter(std::vector<std::string> secrets);
  struct Matcher;
  std::vector<std::string> patterns_;
  std::shared_ptr<const Matcher> matcher_;
};

// Every non-empty secret gives two patterns, its JSON-escaped form and the raw text. Empty texts
// are dropped; none left gives the empty filter. Other "Cannot initialize MCP credential filter"
// when the matcher cannot be built.
Result<McpCredentialFilter> build_mcp_credential_filter(std::vector<std::string> secrets);

// True when the text holds a pattern; false for the empty filter.
bool credential_filter_matches(const McpCredentialFilter& filter, std::string_view text);
// A copy of the text with every match, left to right and not overlapping, replaced by
// "[REDACTED]".
std::string redact_credential_matches(const McpCredentialFilter& filter, std::string_view text);

// Rewrites every string, object key and scalar of the value that holds a credential (a scalar so
// affected becomes a string). Objects keep ascending key order; when two keys become equal the
// later of them (in the old order) stays.
void redact_credentials_in_value(const McpCredentialFilter& filter, nlohmann::json& value);

// What an MCP client does with a tool result of a connection: unchanged with an empty filter;
// otherwise walked, and withheld (Other) when a credential still shows in its written text.
Result<nlohmann::json> filter_mcp_result_credentials(const McpCredentialFilter& filter, nlohmann::json result);

// The text with every occurrence of `secret` replaced by "[REDACTED]"; an empty secret changes
// nothing.
std::string redact_secret_text(std::string_view secret, std::string_view text);

// The value with `secret` removed from its compact JSON text, parsed back. A text over 1 MiB is
// Invalid "MCP result exceeds 1 MiB; inspect state before retry"; a text that no longer parses is
// a Json error. An empty secret changes nothing.
Result<nlohmann::json> redact_mcp_result(std::string_view secret, nlohmann::json value);
// The same with every credential of a connection's filter replaced; the empty filter changes
// nothing.
Result<nlohmann::json> redact_mcp_result(const McpCredentialFilter& filter, nlohmann::json value);

}  // namespace vlm::credential_filter
