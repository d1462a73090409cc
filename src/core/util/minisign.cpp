/*
 * Reads minisign public keys and verifies signature files, with OpenSSL doing the cryptography.
 * Both paths unwrap two layers of base64: the text of the whole file, then the single lines inside
 * it that hold binary records. Verification goes from cheap checks of form and key id to the
 * signature over the data, then to the one over the trusted comment. The comment is returned only
 * after both have verified.
 */
#include "core/util/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/util/base64.hpp"

namespace vlm::util {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space belongs to the prefix, so the comment text cut out behind it starts at its
// first own character.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 2 + 8 + 32 bytes, so the key id starts at offset 2 and the key at offset 10.
constexpr std::size_t kKeyLineBytes = 42;        // algorithm, key id, Ed25519 public key
// 2 + 8 + 64 bytes, laid out like the key line with the signature at offset 10.
constexpr std::size_t kSignatureLineBytes = 74;  // algorithm, key id, Ed25519 signature
constexpr std::size_t kEd25519SignatureBytes = 64;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The views point into the given text, which must outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b", while an empty line in the middle is kept and holds its
// place in the numbering.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further newline, end is npos and substr takes all the rest.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::string_view message, std::string_view signature) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here and the message has to go through the
  // one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means verified; a mismatch gives 0 and other errors may be negative, so a plain truth
  // test would accept an error.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return fail(AppError::other("BLAKE2b-512 digest unavailable"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Result<std::string> base64_decode_text(std::string_view text) {
  std::string out;
  Base64StreamDecoder decoder([&out](std::span<const std::uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  });
  // finish() must succeed as well, since only then is the end of the input known to be well
  // formed; out is dropped on failure.
  if (!decoder.feed(trim_ascii(text)) || !decoder.finish()) return fail(AppError::invalid("invalid base64 text"));
  return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view text) {
  std::string key_line(trim_ascii(text));
  // The base64 of a whole key file decodes to its two lines; a bare key line decodes to 42 bytes.
  auto decoded = base64_decode_text(key_line);
  if (!decoded) return fail(AppError::invalid("minisign public key is not base64"));
  // Any other length is taken for a whole key file, whose second line then has to decode to the 42
  // bytes.
  if (decoded->size() != kKeyLineBytes) {
    const auto lines = split_lines(*decoded);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
      return fail(AppError::invalid("minisign public key file has no key line"));
    }
    // The views in lines point into the text replaced here, so they must not be read after this
    // assignment.
    decoded = base64_decode_text(lines[1]);
    if (!decoded) return fail(AppError::invalid("minisign public key line is not base64"));
  }
  if (decoded->size() != kKeyLineBytes || decoded->substr(0, 2) != "Ed") {
    return fail(AppError::invalid("minisign public key is not an Ed25519 key"));
  }
  MinisignPublicKey key;
  // Bytes 2 to 9 are the key id and 10 to 41 the key; the length check above keeps both copies in
  // bounds.
  std::copy_n(decoded->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(decoded->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data) {
  auto file = base64_decode_text(signature);
  if (!file) return fail(AppError::invalid("signature is not base64"));
  const auto lines = split_lines(*file);
  // Four lines are needed: untrusted comment, signature record, trusted comment and global
  // signature. Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(AppError::invalid("signature file is malformed"));
  }
  auto sig_line = base64_decode_text(lines[1]);
  if (!sig_line || sig_line->size() != kSignatureLineBytes) return fail(AppError::invalid("signature line is malformed"));
  const std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail(AppError::invalid("unsupported signature algorithm"));
  // Comparing ids first tells a signature by another key apart from one that does not verify; the
  // id alone proves nothing.
  if (std::memcmp(key.key_id.data(), sig_line->data() + 2, key.key_id.size()) != 0) {
    return fail(AppError::invalid("signature was made with another key"));
  }
  const std::string_view sig_bytes = std::string_view(*sig_line).substr(10, kEd25519SignatureBytes);

  // Declared outside the branch because message may view it until the verification below.
  std::string digest;
  std::string_view message = data;
  if (algorithm == "ED") {
    auto hashed = blake2b512(data);
    if (!hashed) return fail(std::move(hashed.error()));
    digest = std::move(*hashed);
    message = digest;
  }
  if (!ed25519_verify(key.key, message, sig_bytes)) return fail(AppError::invalid("signature verification failed"));

  // Taken without trimming, as the global signature covers these exact bytes; only a carriage
  // return at the line's end is already gone.
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = base64_decode_text(lines[3]);
  if (!global || global->size() != kEd25519SignatureBytes) {
    return fail(AppError::invalid("global signature is malformed"));
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment text, which
  // ties the comment to this signature.
  std::string covered(sig_bytes);
  covered.append(trusted);
  if (!ed25519_verify(key.key, covered, *global)) {
    return fail(AppError::invalid("trusted comment signature verification failed"));
  }
  // Copied, because trusted views the decoded file, which ends with this call.
  return std::string(trusted);
}

}  // namespace vlm::util
