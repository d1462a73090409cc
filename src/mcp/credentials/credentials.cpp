/*
 * Turns stored secrets into what an MCP connection needs, and failed handshakes into text for the
 * user. Both the header builder and the environment resolver go through read_mcp_credential, which
 * separates a failed read, an absent value and a malformed one. Each of the two then decides for
 * itself whether an absent credential is acceptable. The handshake text works from the failure
 * value alone and shares no state with the rest.
 */
#include "mcp/credentials/credentials.hpp"

#include <fmt/format.h>

#include "core/util/unicode_text.hpp"
#include "mcp/budget/memory.hpp"
#include "storage/mcp_presets/definitions.hpp"

namespace vlm::mcp {
namespace {

constexpr std::string_view kUnauthorizedText = "HTTP 401，身份验证失败，请检查此连接的密钥。";
constexpr std::string_view kForbiddenText = "HTTP 403，服务拒绝访问，请检查密钥权限。";
constexpr std::string_view kHandshakeTooLargeText = "握手 HTTP 响应超过 SDK 传输上限。";

bool is_oruvo_endpoint(const records::ServerConfig& config) {
  return records::server_url_matches(config, mcp_presets::kOruvoMcpUrl);
}

bool is_keyless_endpoint(const records::ServerConfig& config) {
  return is_oruvo_endpoint(config) || records::server_url_matches(config, mcp_presets::kMarrowickMcpUrl);
}

// Every character at or above 32 and outside 127 to 159.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    // The test runs on decoded characters, not bytes: U+0085 is a control character, but the byte
    // 0x85 also ends the letter Å (C3 85), which has to pass.
    const char32_t c = util::decode_utf8_at(text, pos, length);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    // A decoded length of 0 still advances one byte, so the loop always ends.
    pos += length == 0 ? 1 : length;
  }
  return false;
}

// What an HTTP header value may hold: no byte below 32 but the tab, and no 127.
bool is_acceptable_header_value(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, bytes from 128 up would be negative and fall under the test for values
    // below 32; the cast lets them through.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> read_mcp_credential(const credentials::SecretService& secrets, std::string_view key) {
  auto value = secrets.get_secret(key);
  // The store's own error is replaced by a fixed text, so its details go no further.
  if (!value) return fail(AppError::other(std::string(kCredentialUnreadableText)));
  if (!*value) return std::optional<std::string>();
  const std::string& text = **value;
  // Exactly 8192 bytes is still accepted, 8193 is not. An empty stored value is an error, unlike
  // an absent one, which returned none above.
  if (text.empty() || text.size() > kMaxMcpCredentialBytes || text.find('\0') != std::string::npos) {
    return fail(AppError::invalid(std::string(kInvalidCredentialText)));
  }
  return value;
}

Result<McpHttpHeaders> build_mcp_http_headers(const credentials::SecretService& secrets,
                                              const records::ServerConfig& config) {
  if (!config.bearer_secret_ref) return McpHttpHeaders{};
  auto credential = read_mcp_credential(secrets, *config.bearer_secret_ref);
  if (!credential) return fail(credential.error());
  if (!*credential) {
    // Reached when the record names a key but nothing is stored under it. A credential that is
    // stored for a keyless endpoint is still sent.
    if (is_keyless_endpoint(config)) return McpHttpHeaders{};
    return fail(AppError::invalid(std::string(kMissingCredentialText)));
  }
  std::string& value = **credential;
  if (has_control_character(value)) return fail(AppError::invalid(std::string(kCredentialControlText)));
  // A stored "abc" becomes "Bearer abc", but goes out as plain "abc" to the Oruvo endpoint.
  std::string header = is_oruvo_endpoint(config) ? value : fmt::format("Bearer {}", value);
  if (!is_acceptable_header_value(header)) return fail(AppError::invalid(std::string(kHeaderRefusedText)));
  return McpHttpHeaders{std::pair<std::string, std::string>{"Authorization", std::move(header)}, std::move(value)};
}

Result<std::optional<std::string>> resolve_mcp_env_secret(const credentials::SecretService& secrets,
                                                          const records::ServerConfig& config, std::string_view variable,
                                                          std::string_view key) {
  auto credential = read_mcp_credential(secrets, key);
  if (!credential) return credential;
  if (*credential) return credential;
  // All four conditions must hold: a record with the same id that is not built in, or another
  // variable or key, gets the missing-credential error.
  if (config.builtin && config.id == "nexusmods" && variable == "NEXUSMODS_API_KEY" && key == "mcp.nexusmods.api_key") {
    return credential;
  }
  return fail(AppError::invalid(std::string(kMissingCredentialText)));
}

std::string mcp_handshake_error_text(const McpHandshakeFailure& failure, std::string_view default_text) {
  switch (failure.kind) {
    case McpHandshakeFailure::Kind::MemoryBudget: return std::string(kMcpMemoryBudgetText);
    case McpHandshakeFailure::Kind::UnexpectedResponse:
      // The space after the number is part of the match: "HTTP 401 Unauthorized" gets the specific
      // text, while "HTTP 500 ..." leaves the switch and gets the default.
      if (failure.description.starts_with("HTTP 401 ")) return std::string(kUnauthorizedText);
      if (failure.description.starts_with("HTTP 403 ")) return std::string(kForbiddenText);
      break;
    case McpHandshakeFailure::Kind::AuthRequired: return std::string(kUnauthorizedText);
    case McpHandshakeFailure::Kind::InsufficientRights: return std::string(kForbiddenText);
    case McpHandshakeFailure::Kind::ResponseTooLarge: return std::string(kHandshakeTooLargeText);
    case McpHandshakeFailure::Kind::Other: break;
  }
  return std::string(default_text);
}

}  // namespace vlm::mcp
