/*
 * Turns a requested web path into a finished response: the path is resolved to a key, that file is
 * decompressed, and an HTML page served under a policy also gets a nonce and a matching policy
 * header. The resolved key, not the requested path, drives the file lookup, the content type and
 * the page's own hashes, so "/" and "/index.html" are answered alike. Nothing is cached, so each
 * call decompresses anew and may change its own copy of the text freely. A failed lookup or
 * decompression ends the call with that step's error.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "core/util/text_codec.hpp"

namespace vlm::shell {
namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kDecodeChunk = 65536;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// `from` must not be empty, as an empty text matches everywhere and the loop would never end. The
// search resumes behind the inserted text, so a replacement that contains `from` is not replaced
// again.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<std::string> resolve_asset_key(const FrontEndAssets& assets, std::string_view request_path) {
  // Only the path takes part: a query or fragment never names a different file.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  // Stripping comes before decoding, so only a literal slash is dropped and an encoded "%2F" at
  // the end stays. "/docs/?x=1" becomes "/docs/", then "/docs", then "docs" below.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = util::percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The first hit wins: "docs" tries "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html". An unknown path is therefore answered with the start page and not with an
  // error.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    if (assets.files.contains(key)) return key;
  }
  return fail(AppError::not_found("asset not found: " + path));
}

std::string content_type_for(std::string_view key) {
  static const std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The match is case-sensitive, so "/A.PNG" falls through to the general binary type. The dot
  // belongs to the suffix, which keeps ".js" from matching "x.mjs" and makes the table's order
  // irrelevant.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail(AppError::other("cannot create the Brotli decoder"));
  std::string out;
  std::array<std::uint8_t, kDecodeChunk> buffer{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  // The decoder moves `next_in` and `avail_in` on by itself, while the output buffer is offered
  // afresh on each pass. 150000 decoded bytes arrive as 65536, 65536 and 18928.
  for (;;) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                                nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A request for more input ends here too: the whole input was on offer from the first pass, so
    // cut-off or empty data is an error.
    return fail(AppError::other("embedded front-end file is not valid Brotli data"));
  }
}

std::string random_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  // Base64 turns 16 bytes into 4 * ((16 + 2) / 3) = 24 characters. The extra byte holds the
  // terminating NUL that EVP_EncodeBlock writes and leaves out of `n`.
  std::array<unsigned char, 4 * ((kNonceBytes + 2) / 3) + 1> text{};
  const int n = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

Result<ServedAsset> serve_asset(const FrontEndAssets& assets, std::string_view request_path, const ServeOptions& options) {
  auto key = resolve_asset_key(assets, request_path);
  if (!key) return fail(key.error());
  // The lookup cannot miss, because resolve_asset_key returns only keys it has found in `files`.
  auto bytes = brotli_decompress(assets.files.find(*key)->second);
  if (!bytes) return fail(bytes.error());
  ServedAsset served{*key, std::move(*bytes), content_type_for(*key), std::nullopt};
  if (ends_with(*key, ".html") && options.policy != nullptr) {
    std::vector<CspAdditions> additions;
    auto modifiable = [&](std::string_view name) {
      for (const auto& d : options.modifiable_directives) {
        if (d == name) return true;
      }
      return false;
    };
    if (modifiable("script-src")) {
      CspAdditions scripts{"script-src", {}};
      CspAdditions styles{"style-src", {}};
      // One fresh nonce per page load; each placeholder in the page carries it.
      if (served.bytes.find(kNoncePlaceholder) != std::string::npos) {
        // The page text and the header must carry the same nonce, or the browser refuses the
        // marked elements; hence one value is made here and used for both.
        const std::string nonce = options.make_nonce ? options.make_nonce() : random_nonce();
        replace_all(served.bytes, kNoncePlaceholder, nonce);
        scripts.sources.push_back("'nonce-" + nonce + "'");
        if (modifiable("style-src")) styles.sources.push_back("'nonce-" + nonce + "'");
      }
      scripts.sources.insert(scripts.sources.end(), assets.script_hashes.begin(), assets.script_hashes.end());
      if (auto page = assets.page_hashes.find(*key); page != assets.page_hashes.end()) {
        scripts.sources.insert(scripts.sources.end(), page->second.begin(), page->second.end());
      }
      if (modifiable("style-src")) {
        styles.sources.insert(styles.sources.end(), assets.style_hashes.begin(), assets.style_hashes.end());
      }
      additions.push_back(std::move(scripts));
      additions.push_back(std::move(styles));
    }
    served.csp = render_csp(*options.policy, additions);
  }
  return served;
}

}  // namespace vlm::shell
