// The secrets of an outside MCP server, read from the credential store behind their reference
// keys: the bearer credential of a streamable HTTP server as its Authorization header (the two
// built-in endpoints of the maker may go without one), the environment secrets of a stdio server,
// and the text a failed handshake shows. Nothing here logs or shows a credential value. Reading
// takes the database lock and then the store's lock (the caller holds neither).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/app_error.hpp"
#include "records/mcp_server.hpp"
#include "storage/credentials/secret_refs.hpp"

namespace vlm::mcp {

inline constexpr std::size_t kMaxMcpCredentialBytes = 8192;
inline constexpr std::string_view kCredentialUnreadableText = "Cannot read encrypted MCP credential";
inline constexpr std::string_view kInvalidCredentialText = "Invalid MCP credential";
inline constexpr std::string_view kMissingCredentialText = "请先在「设置 → 工具」中配置该工具所需的凭据";
inline constexpr std::string_view kCredentialControlText = "MCP HTTP 凭据包含无效字符";
inline constexpr std::string_view kHeaderRefusedText = "MCP HTTP 凭据格式无效";

// The stored credential under `key`, none when nothing is stored. Any read failure is Other
// "Cannot read encrypted MCP credential"; a value that is empty, over 8192 bytes or holds a NUL is
// Invalid "Invalid MCP credential".
Result<std::optional<std::string>> read_mcp_credential(const credentials::SecretService& secrets, std::string_view key);

// The Authorization header of a streamable HTTP record and the credential it carries (for the
// session's secret list). Without a bearer reference, or for the two built-in endpoints without a
// stored credential, no header.
struct McpHttpHeaders {
  std::optional<std::pair<std::string, std::string>> authorization;  // ("Authorization", value)
  std::optional<std::string> credential;
};
Result<McpHttpHeaders> build_mcp_http_headers(const credentials::SecretService& secrets,
                                              const records::ServerConfig& config);

// The value of one secret binding of a stdio record; none only for the built-in Nexus Mods
// preset's key, which the server can start without.
Result<std::optional<std::string>> resolve_mcp_env_secret(const credentials::SecretService& secrets,
                                                          const records::ServerConfig& config, std::string_view variable,
                                                          std::string_view key);

// How an initialize handshake failed, as far as the text shown to the user depends on it.
struct McpHandshakeFailure {
  enum class Kind : std::uint8_t {
    MemoryBudget,        // the transport's memory reservation was refused
    UnexpectedResponse,  // the server answered with an unexpected HTTP response
    AuthRequired,
    InsufficientRights,
    ResponseTooLarge,
    Other,  // every other failure, of the transport or not
  };
  Kind kind = Kind::Other;
  std::string description;  // UnexpectedResponse: e.g. "HTTP 401 Unauthorized"
};

// The user's text for the failure, `default_text` where nothing more specific is known.
std::string mcp_handshake_error_text(const McpHandshakeFailure& failure, std::string_view default_text);

}  // namespace vlm::mcp
