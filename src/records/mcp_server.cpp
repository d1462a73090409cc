/*
 * Validates MCP server configurations, builds new ones and answers questions about them.
 * Validation checks the fields shared by both transports first, then hands over to the stdio or
 * HTTP rules, which also refuse fields belonging to the other transport. The builders only fill in
 * fields and do not validate, so a caller that needs a checked configuration must run the
 * validation itself. The remaining functions compare, digest or match a configuration without
 * changing it.
 */
#include "records/mcp_server.hpp"

#include <algorithm>

#include "core/json/record.hpp"
#include "core/url/url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/utf8.hpp"

namespace vlm::records {
namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgBytes = 4096;
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::size_t kMaxSecretBindings = 16;
constexpr std::size_t kMaxEnvNameBytes = 96;
constexpr std::size_t kMinSecretRefBytes = 4;
// The longest last path component the launch profiles look at ("npx.cmd", "uvx.exe", ...).
constexpr std::size_t kMaxProfileNameBytes = 15;

constexpr std::string_view kIdText = "MCP server ID must be 1-48 ASCII letters, digits, _ or -";
constexpr std::string_view kNameText = "Invalid MCP display name";
constexpr std::string_view kArgsText = "MCP arguments exceed limits";
constexpr std::string_view kBindingsText = "Too many MCP secret bindings";
constexpr std::string_view kEnvNameText = "MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL";
constexpr std::string_view kSecretRefText = "MCP secrets must reference a key named mcp.*";
constexpr std::string_view kCredentialUrlText = "MCP credential URL must be an absolute HTTP(S) URL without user info";
constexpr std::string_view kStdioText = "Invalid stdio MCP configuration";
constexpr std::string_view kHttpUrlText = "Invalid MCP HTTP URL";
constexpr std::string_view kHttpRulesText =
    "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment";

Status refuse(std::string_view text) { return fail(AppError::invalid(std::string(text))); }

// Explicit ranges keep this independent of the locale and well defined for bytes above 127, which
// std::isalnum does not accept as negative char values.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_valid_server_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxMcpServerIdBytes &&
         std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_valid_env_name(const ServerConfig& config, std::string_view name) {
  // The suffix test alone would let lowercase prefixes through: "my_TOKEN" passes here but fails
  // the character test below, while "MY_TOKEN" passes both. The one name without such a suffix is
  // tied to a single server ID.
  const bool allowed = name.ends_with("_API_KEY") || name.ends_with("_TOKEN") ||
                       (name == "MODIO_API_BASE_URL" && config.id == "modio");
  return allowed && name.size() <= kMaxEnvNameBytes &&
         std::ranges::all_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_valid_credential_url(std::string_view text) {
  const auto marker = text.find("://");
  if (marker == std::string_view::npos) return false;
  const std::string_view rest = text.substr(marker + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // These checks run on the raw text, before parsing, so the result does not depend on how the
  // parser treats spaces or backslashes. Decoded code points are used so that multi-byte white
  // space is seen whole.
  for (const char32_t c : util::code_points(text)) {
    if (c == U' ' || c == U'\\' || util::is_white_space_char(c)) return false;
  }
  if (util::contains_control_character(text)) return false;
  const auto parsed = url::parse(text);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && parsed->host() &&
         parsed->username().empty() && parsed->password().empty();
}

// Exact spellings only: other addresses in the 127 range do not count, and the IPv6 form must keep
// its brackets.
bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

Status validate_stdio(const ServerConfig& config) {
  const bool command_ok = config.command && !config.command->empty() && config.command->size() <= kMaxCommandBytes &&
                          !util::contains_control_character(*config.command);
  // A URL or bearer reference is refused even when the command is good, since those belong to HTTP
  // servers.
  if (!command_ok || config.url || config.bearer_secret_ref) return refuse(kStdioText);
  return {};
}

Status validate_http(const ServerConfig& config) {
  if (!config.url) return refuse(kHttpUrlText);
  const auto parsed = url::parse(*config.url);
  if (!parsed) return refuse(kHttpUrlText);
  // Plain HTTP is accepted only for a loopback host.
  const bool scheme_ok = parsed->scheme() == "https" || (parsed->scheme() == "http" && is_loopback_host(parsed->hostname()));
  // Command, arguments and environment bindings must all be absent, because an HTTP server starts
  // no process. A bearer reference may be present; its format was checked before this call.
  const bool ok = scheme_ok && parsed->host() && parsed->username().empty() && parsed->password().empty() &&
                  !parsed->query() && !parsed->fragment() && config.args.empty() && config.env_secret_refs.empty() &&
                  !config.command;
  if (!ok) return refuse(kHttpRulesText);
  return {};
}

}  // namespace

std::string_view mcp_transport_text(McpTransport transport) {
  return transport == McpTransport::Stdio ? "stdio" : "streamable_http";
}

bool is_valid_mcp_secret_ref(std::string_view key) {
  return key.size() >= kMinSecretRefBytes && key.size() <= kMaxSecretRefBytes && key.starts_with("mcp.") &&
         std::ranges::all_of(key, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Stops at the first failing rule, so the order of the checks decides which message a
// configuration with several faults gets.
Status validate_mcp_server_config(const ServerConfig& config) {
  if (!is_valid_server_id(config.id)) return refuse(kIdText);
  if (!util::has_non_white_space(config.name) || config.name.size() > kMaxNameBytes ||
      util::contains_control_character(config.name)) {
    return refuse(kNameText);
  }
  if (config.args.size() > kMaxArgs || std::ranges::any_of(config.args, [](const std::string& arg) {
        return arg.size() > kMaxArgBytes || util::contains_control_character(arg);
      })) {
    return refuse(kArgsText);
  }
  if (config.env_secret_refs.size() > kMaxSecretBindings) return refuse(kBindingsText);
  // The binding's key is the variable name and its value the name of a stored secret, not the
  // secret itself.
  for (const auto& [name, key] : config.env_secret_refs) {
    if (!is_valid_env_name(config, name)) return refuse(kEnvNameText);
    if (!is_valid_mcp_secret_ref(key)) return refuse(kSecretRefText);
  }
  if (config.bearer_secret_ref && !is_valid_mcp_secret_ref(*config.bearer_secret_ref)) return refuse(kSecretRefText);
  if (config.credential_url && !is_valid_credential_url(*config.credential_url)) return refuse(kCredentialUrlText);
  return config.transport == McpTransport::Stdio ? validate_stdio(config) : validate_http(config);
}

std::optional<std::string> mcp_server_config_refusal(const ServerConfig& config) {
  auto ok = validate_mcp_server_config(config);
  if (ok) return std::nullopt;
  return ok.error().text();
}

bool eq_mcp_server_config(const ServerConfig& a, const ServerConfig& b) {
  // Copying the other side's description into a local copy makes the comparison ignore that field,
  // while both arguments stay untouched.
  ServerConfig left = a;
  left.description = b.description;
  return left == b;
}

std::array<std::uint8_t, 32> config_startup_digest(const ServerConfig& config) {
  // The credential URL and description are cleared in a copy first, so editing either leaves the
  // digest unchanged.
  ServerConfig copy = config;
  copy.credential_url.reset();
  copy.description.reset();
  return json::sha256_digest(copy);
}

ServerConfig new_http_server_config(std::string id, std::string name, std::string url) {
  ServerConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.transport = McpTransport::StreamableHttp;
  config.url = std::move(url);
  return config;
}

ServerConfig new_stdio_server_config(std::string id, std::string name, std::string command, std::vector<std::string> args) {
  ServerConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.transport = McpTransport::Stdio;
  config.command = std::move(command);
  config.args = std::move(args);
  return config;
}

ServerConfig new_builtin_uvx_server_config(const BuiltinUvxPreset& preset) {
  ServerConfig config = new_stdio_server_config(std::string(preset.id), std::string(preset.name), "uvx",
                                                std::vector<std::string>(preset.args.begin(), preset.args.end()));
  config.description = std::string(preset.description);
  if (preset.credential_url) config.credential_url = std::string(*preset.credential_url);
  for (const auto& [variable, suffix] : preset.secrets) {
    // For an ID "abc" and suffix "key" the reference becomes "mcp.abc.key", carrying the prefix
    // that validation demands.
    config.env_secret_refs[std::string(variable)] = "mcp." + std::string(preset.id) + "." + std::string(suffix);
  }
  return config;
}

StdioLaunchProfile builtin_stdio_launch_hint(std::string_view command) {
  const auto slash = command.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? command : command.substr(slash + 1);
  // The length test comes first, so long names skip the lowercase copy. "/usr/bin/UVX" gives
  // "UVX", then "uvx", and takes the first profile.
  if (util::is_valid_utf8(last) && last.size() <= kMaxProfileNameBytes) {
    const std::string lower = util::ascii_lowercase(last);
    if (lower == "uvx" || lower == "uvx.exe") {
      return {kUvxLaunchHint, {{"UV_HTTP_TIMEOUT", "120"}, {"UV_CONCURRENT_DOWNLOADS", "4"}}, 600};
    }
    if (lower == "npx" || lower == "npx.cmd" || lower == "npx.exe") return {kNpxLaunchHint, {}, 120};
  }
  return {kGeneralLaunchHint, {}, 120};
}

std::optional<std::string_view> preset_download_dir_variable(const ServerConfig& config) {
  // An unset command compares unequal to "uvx", so it also ends here with no variable.
  if (!config.builtin || config.plugin_slug || config.transport != McpTransport::Stdio || config.command != "uvx") {
    return std::nullopt;
  }
  struct Entry {
    std::string_view id;
    std::vector<std::string_view> args;
    std::string_view variable;
  };
  // Built once, on first use. The returned view points at a string literal, so it stays valid for
  // the whole run.
  static const Entry kEntries[] = {
      {"modio", {"modio-mcp@latest"}, "MODIO_DOWNLOAD_DIR"},
      {"nexusmods", {"--upgrade", "--from", "marrowick-nexusmods-mcp", "nexusmods-mcp"}, "NEXUSMODS_DOWNLOAD_DIR"},
      {"gamebanana", {"gamebanana-mcp@latest"}, "GAMEBANANA_DOWNLOAD_DIR"},
      {"curseforge", {"curseforge-mcp@latest"}, "CURSEFORGE_DOWNLOAD_DIR"},
  };
  for (const Entry& entry : kEntries) {
    // Arguments must match in number, order and spelling; a preset whose arguments were edited
    // gets no variable.
    if (config.id == entry.id && std::ranges::equal(config.args, entry.args)) return entry.variable;
  }
  return std::nullopt;
}

bool server_url_matches(const ServerConfig& config, std::string_view url) {
  if (config.transport != McpTransport::StreamableHttp || !config.url) return false;
  const auto parsed = url::parse(*config.url);
  if (!parsed) return false;
  const std::string href = parsed->href();
  // The comparison uses the parsed form of the stored URL, but the given text as it stands. A
  // parsed form of 20 characters ending in a slash also matches its first 19 characters; an extra
  // slash on the given text does not match.
  return href == url || (href.size() == url.size() + 1 && href.starts_with(url) && href.back() == '/');
}

}  // namespace vlm::records
