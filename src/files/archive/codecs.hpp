// Decompressing readers over another reader, for the catalogue passes that decode archive data
// in the program's own process: deflate and gzip (zlib), bzip2 (libbz2) and Zstandard (libzstd).
// Every compressed byte is pulled through the inner reader, so its budgets apply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "files/archive/catalog.hpp"

namespace vlm::archive {

enum class InflateFormat { Raw, Gzip };

// `concatenated`: after the end of one stream another may follow (gzip members, bzip2 streams of
// parallel compressors); otherwise the reader ends at the first stream's end.
std::unique_ptr<ByteReader> make_inflate_reader(ByteReader& in, InflateFormat format, bool concatenated,
                                                std::size_t input_buffer);
std::unique_ptr<ByteReader> make_bzip2_reader(ByteReader& in, bool concatenated, std::size_t input_buffer,
                                              bool small_memory = false);
std::unique_ptr<ByteReader> make_zstd_reader(ByteReader& in);

// Passes the bytes through and, at their end, compares their CRC-32 with the expected one.
class Crc32Reader final : public ByteReader {
 public:
  Crc32Reader(ByteReader& inner, std::optional<std::uint32_t> expected) : inner_(inner), expected_(expected) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  std::uint32_t crc() const { return crc_; }

 private:
  ByteReader& inner_;
  std::optional<std::uint32_t> expected_;
  std::uint32_t crc_ = 0;
  bool checked_ = false;
};

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace vlm::archive
