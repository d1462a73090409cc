/*
 * Seals and opens single secrets with AES-256-GCM through OpenSSL, using JSON objects with hex
 * text as the stored form. Both directions share one context set-up and one way of deriving the
 * associated data from the entry name, so they must change together. Sealing draws a nonce,
 * encrypts and appends the tag; opening checks the shape and lengths first, then decrypts and
 * hands the text out only once the tag has verified. Expected failures come back as error results,
 * and the opening path wipes partial plain text before returning them.
 */
#include "storage/credentials/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/util/digest.hpp"
#include "core/util/utf8.hpp"

namespace vlm::credentials {

namespace {

constexpr std::uint64_t kEnvelopeVersion = 1;
constexpr std::string_view kAlgorithm = "AES-256-GCM";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNonceHexDigits = kNonceBytes * 2;
// The least a ciphertext can be is the tag alone, 16 bytes or 32 digits, which is what an empty
// secret gives.
constexpr std::size_t kMinCiphertextHexDigits = kTagBytes * 2;
// The largest secret plus its tag in hex: (16384 + 16) * 2 = 32800. It has to follow any change of
// kMaxSecretBytes.
constexpr std::size_t kMaxCiphertextHexDigits = 32800;
// Fixed for every entry, run and installation: changing it makes every stored secret unreadable.
constexpr std::string_view kAssociatedDataLabel = "vlm-credentials-v1:";
// Stops the build when the label's length changes; a different text of the same length would still
// pass.
static_assert(kAssociatedDataLabel.size() == 19);

constexpr std::string_view kRandomFailedText = "无法取得系统安全随机数";
constexpr std::string_view kBadKeyText = "加密密钥格式无效";
constexpr std::string_view kTooLargeText = "凭据超过 16 KiB 上限";
constexpr std::string_view kSealFailedText = "凭据加密失败";
constexpr std::string_view kEnvelopeShapeText = "凭据密文格式无效，未覆盖原文件";
constexpr std::string_view kEnvelopeVersionText = "凭据密文版本或长度无效";
constexpr std::string_view kNonceHexText = "凭据 nonce 格式无效";
constexpr std::string_view kCiphertextHexText = "凭据密文格式无效";
constexpr std::string_view kOpenFailedText = "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件";
constexpr std::string_view kNotUtf8Text = "凭据解密内容不是 UTF-8";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// For the name "api.main" this gives "vlm-credentials-v1:api.main". The text is not stored in the
// envelope but rebuilt from the name at opening, so an envelope moved to another entry fails its
// tag check.
std::string associated_data(std::string_view name) {
  std::string aad(kAssociatedDataLabel);
  aad += name;
  return aad;
}

// Creates a context prepared for AES-256-GCM with the key and nonce, sealing or opening.
Result<CipherCtx> prepare(const StoreKey& key, const std::uint8_t* nonce, bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(AppError::other(std::string(kBadKeyText)));
  const int enc = seal ? 1 : 0;
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce loaded, since OpenSSL has to know the length before it reads the
  // nonce.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce, enc) != 1) {
    return fail(AppError::other(std::string(kBadKeyText)));
  }
  return ctx;
}

struct EnvelopeFields {
  std::uint64_t version = 0;
  std::string algorithm;
  std::string nonce;
  std::string ciphertext;
};

// Exactly the four members, each of its type; anything else is a malformed envelope.
Result<EnvelopeFields> read_envelope(const nlohmann::json& value) {
  const auto shape_error = [] { return fail(AppError::other(std::string(kEnvelopeShapeText))); };
  // Member names in an object are unique, so a size of 4 together with the refusal of unknown
  // names below proves that all four are present.
  if (!value.is_object() || value.size() != 4) return shape_error();
  EnvelopeFields out;
  for (const auto& [member, v] : value.items()) {
    if (member == "version") {
      // -1, 1.0 and 256 are shape errors. A 2 passes here and is refused later by
      // decrypt_credential as a wrong version.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return shape_error();
      out.version = v.get<std::uint64_t>();
    } else if (member == "algorithm" || member == "nonce" || member == "ciphertext") {
      if (!v.is_string()) return shape_error();
      auto& slot = member == "algorithm" ? out.algorithm : member == "nonce" ? out.nonce : out.ciphertext;
      slot = v.get<std::string>();
    } else {
      return shape_error();
    }
  }
  return out;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away. The
// class has no move operations, so std::move on a key copies it, and each copy clears itself here.
StoreKey::~StoreKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void wipe(std::string& text) {
  // clear() by itself would only reset the length and leave the old bytes in memory.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Compares plain ASCII ranges, so the locale has no influence. "a/b", the empty name and one of
// 129 bytes are refused.
bool is_valid_entry_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

Status check_entry_name(std::string_view name) {
  if (!is_valid_entry_name(name)) return fail(AppError::invalid(std::string(kInvalidReferenceText)));
  return {};
}

Result<nlohmann::json> encrypt_credential(const StoreKey& key, std::string_view name, std::string_view value) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  // Exactly 16384 bytes still pass. The bound also keeps the casts to int further down in range.
  if (value.size() > kMaxSecretBytes) return fail(AppError::other(std::string(kTooLargeText)));
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // GCM loses its protection when a nonce is used twice under one key, so each call draws a new
  // one, even for the same name and value.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail(AppError::other(std::string(kRandomFailedText)));
  }
  auto ctx = prepare(key, nonce.data(), true);
  if (!ctx) return fail(std::move(ctx.error()));
  const auto seal_error = [] { return fail(AppError::other(std::string(kSealFailedText))); };
  const std::string aad = associated_data(name);
  int len = 0;
  // A null output buffer tells OpenSSL that this is associated data: authenticated but not
  // encrypted. It has to be fed before the secret itself.
  if (EVP_EncryptUpdate(ctx->get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return seal_error();
  }
  // Ciphertext first, tag right behind it. GCM does not pad, so a 5-byte value takes 21 bytes,
  // stored as 42 hex digits.
  std::vector<std::uint8_t> sealed(value.size() + kTagBytes);
  int written = 0;
  // An empty value skips this step; the tag then covers just the associated data.
  if (!value.empty() &&
      EVP_EncryptUpdate(ctx->get(), sealed.data(), &written, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) != 1) {
    return seal_error();
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), sealed.data() + written, &tail) != 1) return seal_error();
  written += tail;
  // The tag exists only after the final call, so it is fetched last and placed directly after the
  // ciphertext.
  if (static_cast<std::size_t>(written) != value.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), sealed.data() + written) != 1) {
    return seal_error();
  }
  nlohmann::json envelope = nlohmann::json::object();
  envelope["version"] = kEnvelopeVersion;
  envelope["algorithm"] = std::string(kAlgorithm);
  envelope["nonce"] = util::hex_encode(nonce);
  envelope["ciphertext"] = util::hex_encode(sealed);
  return envelope;
}

Result<std::string> decrypt_credential(const StoreKey& key, std::string_view name, const nlohmann::json& envelope) {
  if (auto ok = check_entry_name(name); !ok) return fail(std::move(ok.error()));
  auto fields = read_envelope(envelope);
  if (!fields) return fail(std::move(fields.error()));
  // These lengths carry the code below: 24 digits stand for the 12 nonce bytes that prepare reads
  // through a bare pointer, and at least 32 ciphertext digits keep the subtraction of the tag size
  // from going below zero.
  if (fields->version != kEnvelopeVersion || fields->algorithm != kAlgorithm || fields->nonce.size() != kNonceHexDigits ||
      fields->ciphertext.size() < kMinCiphertextHexDigits || fields->ciphertext.size() > kMaxCiphertextHexDigits) {
    return fail(AppError::other(std::string(kEnvelopeVersionText)));
  }
  auto nonce = util::hex_decode(fields->nonce);
  if (!nonce) return fail(AppError::other(std::string(kNonceHexText)));
  auto sealed = util::hex_decode(fields->ciphertext);
  if (!sealed) return fail(AppError::other(std::string(kCiphertextHexText)));
  auto ctx = prepare(key, reinterpret_cast<const std::uint8_t*>(nonce->data()), false);
  if (!ctx) return fail(std::move(ctx.error()));

  const auto open_error = [] { return fail(AppError::other(std::string(kOpenFailedText))); };
  const std::string aad = associated_data(name);
  // The last 16 bytes are the tag and everything before them is ciphertext; 21 sealed bytes leave
  // a body of 5.
  const std::size_t body = sealed->size() - kTagBytes;
  std::string plain(body, '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx->get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return open_error();
  }
  int written = 0;
  // What this writes is not yet authenticated, which is why the failure paths from here on wipe
  // it.
  if (body > 0 && EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                                    reinterpret_cast<const unsigned char*>(sealed->data()), static_cast<int>(body)) != 1) {
    wipe(plain);
    return open_error();
  }
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), sealed->data() + body) != 1) {
    wipe(plain);
    return open_error();
  }
  int tail = 0;
  // A wrong key, another entry name and a changed byte all end here and cannot be told apart,
  // hence the single message.
  if (EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &tail) != 1) {
    wipe(plain);
    return open_error();
  }
  if (!util::is_valid_utf8(plain)) {
    wipe(plain);
    return fail(AppError::other(std::string(kNotUtf8Text)));
  }
  return plain;
}

}  // namespace vlm::credentials
