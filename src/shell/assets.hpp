// The embedded front end: Brotli-compressed files keyed by their web path, the content-security
// hashes recorded at build time, and the rules by which the window's requests are answered.
// Pure apart from the random nonces; touches no disk.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "shell/csp.hpp"

namespace vlm::shell {

struct FrontEndAssets {
  // "/index.html", "/assets/index-3f2a9c.js", ...: the file's Brotli-compressed bytes.
  std::map<std::string, std::string_view, std::less<>> files;
  // One "'sha256-<base64>'" source per script file.
  std::vector<std::string> script_hashes;
  // Per HTML key, the hash sources of that page's inline scripts and styles.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
  // Hash sources of style files; the style directive receives them.
  std::vector<std::string> style_hashes;
};

// The text in a page that is replaced by a fresh nonce when the page is served.
inline constexpr std::string_view kNoncePlaceholder = "__VLM_CSP_NONCE__";

struct ServedAsset {
  std::string key;  // the key that answered
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // the header value, for pages
};

struct ServeOptions {
  // The policy in force; absent means no header.
  const ContentSecurityPolicy* policy = nullptr;
  // Directives whose nonces and hashes the shell may add to.
  std::vector<std::string> modifiable_directives = {"script-src", "style-src"};
  // Makes a fresh nonce; replaced in tests.
  std::function<std::string()> make_nonce;
};

// Resolves a request path: drop one trailing "/", percent-decode, "" means "index.html"; then try
// the path, the path + ".html", the path + "/index.html" and finally "index.html". Fails with
// NotFound only when "index.html" itself is missing.
Result<std::string> resolve_asset_key(const FrontEndAssets& assets, std::string_view request_path);

// Resolves, decompresses, injects nonces and hashes into pages and picks the content type.
Result<ServedAsset> serve_asset(const FrontEndAssets& assets, std::string_view request_path, const ServeOptions& options);

// The content type for a file name, from its extension.
std::string content_type_for(std::string_view key);

Result<std::string> brotli_decompress(std::string_view compressed);

// 128 random bits, base64.
std::string random_nonce();

}  // namespace vlm::shell
