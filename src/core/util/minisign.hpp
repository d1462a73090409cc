// Verification of minisign signatures with Ed25519 (OpenSSL): the legacy form "Ed" signs the
// bytes themselves, the prehashed form "ED" signs their BLAKE2b-512 digest, and the global
// signature covers the signature and its trusted comment. Key and signature files arrive as the
// base64 text of the whole file, the way release manifests and build settings carry them. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::util {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key: the base64 of a key file (comment line, key line) or the key line alone.
// Invalid for anything else.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view text);

// Checks `signature` (the base64 of a signature file) for `data` against `key`: the key id must
// match, the signature must verify in its algorithm's form and the global signature over the
// trusted comment must verify too. Answers the trusted comment; Invalid on any mismatch.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data);

// Strict standard base64 of a whole text (white space around it ignored); Invalid otherwise.
Result<std::string> base64_decode_text(std::string_view text);

}  // namespace vlm::util
