/*
 * Computes SHA-256 and SHA-512 digests through OpenSSL and converts bytes to and from hex text. A
 * hash object starts its context in the constructor, takes any number of update() calls and is
 * closed by one finish call. The file functions run hash_fd(), which feeds a Sha256 from a
 * descriptor in chunks and can be cancelled between reads.
 */
#include "core/util/digest.hpp"
#include "core/util/text_codec.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

namespace vlm::util {

struct Sha256::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  // Owns the OpenSSL context and releases it through Free, since it must go back through
  // EVP_MD_CTX_free and not delete.
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
// Defaulted here, where Impl is a complete type that can be destroyed.
Sha256::~Sha256() = default;

// Split input gives the same digest as the whole passed at once.
void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }
void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }

// Finalises the context, so neither update() nor a second finish may follow.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len);
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

struct Sha512::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha512::Sha512() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha512(), nullptr); }
Sha512::~Sha512() = default;

void Sha512::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha512::finish_hex() {
  // SHA-512 yields 64 bytes, hence 128 hex digits.
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len);
  return hex_encode(out);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, with a leading zero kept: 0x0a gives "0a", so the text is twice as long
    // as the input.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads pairs of digits: "4a" gives the byte 0x4a. Empty text gives an empty result; an odd length
// or a bad digit is an error, with no partial output.
Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(AppError::invalid("十六进制文本长度无效"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(AppError::invalid("十六进制文本含有无效字符"));
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

namespace {

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Reads from the descriptor's current offset and leaves it advanced and open; the caller rewinds
// and closes it. A limit of 0 reads nothing and gives the digest of empty input.
Result<std::string> hash_fd(int fd, std::uint64_t limit, const std::stop_token& stop) {
  Sha256 sha;
  std::vector<char> buffer(kDigestReadBufferSize, 0);
  std::uint64_t remaining = limit;
  while (remaining > 0) {
    if (stop.stop_requested()) return std::unexpected(AppError::cancelled());
    // Never asks for more than the limit leaves, so no byte beyond it is consumed.
    const std::size_t want = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) return std::unexpected(AppError::io_from_errno(errno, "read"));
    // A file that ends before the limit is no error; the digest covers the bytes that were there.
    if (got == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // read may return less than asked, so the count goes by got. Without a limit, remaining stays
    // put and only the end of file, an error or a stop ends the loop.
    if (limit != kNoLimit) remaining -= static_cast<std::uint64_t>(got);
  }
  return sha.finish_hex();
}

}  // namespace

Result<std::string> sha256_hex_of_file(int fd, const std::stop_token& stop) { return hash_fd(fd, kNoLimit, stop); }

Result<std::string> sha256_hex_of_file_limited(int fd, std::uint64_t limit, const std::stop_token& stop) {
  // A limit of all ones bytes would read as "no limit"; it is beyond any file anyway.
  return hash_fd(fd, limit, stop);
}

std::string sha256_hex_of_reader_range(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

// Gives the raw digest bytes; the function above gives the same digest as hex text.
Sha256Digest sha256(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish();
}

}  // namespace vlm::util
