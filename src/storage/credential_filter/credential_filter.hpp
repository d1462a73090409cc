// Keeps the credentials the program hands to an outside MCP server out of what that server sends
// back: a result that repeats an API key or token has it replaced by "[REDACTED]" before it is
// stored, shown or sent to the model, and a result that still shows one once written as text is
// withheld. Pure; a filter is read-only once built and may be shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::credential_filter {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kUnserializableText = "Cannot serialize filtered MCP result";
inline constexpr std::string_view kWithheldText = "MCP result withheld by credential filter";

class CredentialFilter {
 public:
  // Matches each non-empty value as it stands and in its form escaped inside a JSON string; where
  // several match at one place, the longest wins.
  explicit CredentialFilter(const std::vector<std::string>& values);

  bool empty() const { return needles_.empty(); }
  // A copy of the text with every match replaced by "[REDACTED]".
  std::string redact_credential_text(std::string_view text) const;
  bool contains_credential(std::string_view text) const;

 private:
  // Longest first, without repeats.
  std::vector<std::string> needles_;
};

// Rewrites every string, object key and scalar of the value that holds a credential. Objects keep
// ascending key order; when two keys become equal the later of them (in the old order) stays.
void redact_credentials_in_value(const CredentialFilter& filter, nlohmann::json& value);

// What an MCP client does with a tool result of a connection: unchanged with an empty filter;
// otherwise walked, and withheld (Other) when a credential still shows in its written text.
Result<nlohmann::json> filter_mcp_result_credentials(const CredentialFilter& filter, nlohmann::json result);

}  // namespace vlm::credential_filter
