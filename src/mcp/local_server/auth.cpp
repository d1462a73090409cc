/*
 * Creates the bearer token and checks presented headers against a digest of the full header value.
 * from_token computes that digest once, and header_matches hashes each presented value of the
 * right length and compares digests, so the expected header text is never rebuilt for a check.
 */
#include "mcp/local_server/auth.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "core/util/digest.hpp"

namespace vlm::local_mcp {

namespace {
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::size_t kTokenBytes = 32;
}  // namespace

std::pair<std::string, BearerDigest> bearer_header_digest(std::string token) {
  std::string header;
  header.reserve(kBearerPrefix.size() + token.size());
  header.append(kBearerPrefix).append(token);
  const BearerDigest digest = util::sha256(header);
  // The header holds a copy of the token. A plain memset just before the string dies could be
  // optimised away, which this call prevents.
  OPENSSL_cleanse(header.data(), header.size());
  return {std::move(token), digest};
}

Result<std::string> new_local_mcp_token() {
  std::array<unsigned char, kTokenBytes> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the filled offset until all 32 bytes are there.
    const ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "getrandom"));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenBytes * 2);
  for (unsigned char byte : random) {
    // High half first: byte 0x3f becomes "3" then "f", so leading zeros are kept and the length is
    // fixed at 64.
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0x0f]);
  }
  OPENSSL_cleanse(random.data(), random.size());
  return token;
}

LocalAuth LocalAuth::from_token(std::string token) {
  auto [kept, digest] = bearer_header_digest(std::move(token));
  return LocalAuth{std::move(kept), digest};
}

bool LocalAuth::header_matches(std::string_view authorization) const {
  // The early return reveals only the length, which is no secret: 7 + 64 = 71 for a generated
  // token.
  if (authorization.size() != kBearerPrefix.size() + token.size()) return false;
  // Both sides are digests of the same length, so the comparison time does not depend on where
  // the presented value differs.
  const BearerDigest presented = util::sha256(authorization);
  return CRYPTO_memcmp(presented.data(), header_digest.data(), presented.size()) == 0;
}

}  // namespace vlm::local_mcp
