// The 7z container as the catalogue reads it: the header structures (plain or encoded), and the
// decoding of one folder through its coders and bind pairs with a memory limit and one thread.
// Copy, Delta, LZMA, LZMA2, BZip2, the BCJ branch filters, BCJ2, ARM64 and RISC-V are decoded;
// every other method is refused. Every read goes through the caller's source, so its budgets,
// deadline and cancellation apply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/archive/catalog.hpp"

namespace vlm::archive::sevenz {

inline constexpr std::uint64_t kMaxHeaderSize = 0x400000;
inline constexpr std::uint64_t kEndHeaderSearchWindow = 0x100000;
inline constexpr std::uint64_t kHeaderDecoderMemoryKib = 4096;
inline constexpr std::size_t kMaxCodersPerFolder = 32;

// Random access to the archive.
class Source {
 public:
  virtual ~Source() = default;
  // One read of at most buffer.size() bytes at `offset`; 0 at the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  virtual std::uint64_t length() const = 0;
};

struct Coder {
  std::vector<std::uint8_t> method;
  std::uint32_t num_in = 1;
  std::uint32_t num_out = 1;
  std::vector<std::uint8_t> props;
};

struct BindPair {
  std::uint64_t in_index = 0;
  std::uint64_t out_index = 0;
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<std::uint64_t> packed_streams;  // in-stream indexes fed by packed streams
  std::vector<std::uint64_t> unpack_sizes;    // one per out stream
  std::optional<std::uint32_t> crc;
  std::uint64_t first_pack_stream = 0;
  std::uint64_t num_unpack_streams = 1;

  // The out stream that no bind pair consumes, if exactly one.
  std::optional<std::uint64_t> final_out() const;
  std::uint64_t final_unpack_size() const;
};

struct File {
  std::string name;
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;
  std::optional<std::uint32_t> attributes;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;
  std::uint64_t compressed_size = 0;
  std::optional<std::size_t> folder;
};

struct Model {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<File> files;
  // Offset of each packed stream from the pack position.
  std::vector<std::uint64_t> pack_offsets;
};

// Parses the archive: the signature header, then the next header (an encoded header is decoded
// with a 4096 KiB memory limit). Failures come with a diagnostic text.
Result<Model> parse(Source& source);

// Decodes one folder with a memory limit, calling `visit` for every file of the folder in header
// order with a reader bounded to the file's size (and checked against its CRC). The decoded byte
// count must equal the folder's final unpack size.
using FileVisitor = std::function<Status(const File& file, ByteReader& data)>;
Status decode_folder(const Model& model, std::size_t folder_index, Source& source, std::uint64_t memory_limit_kib,
                     const FileVisitor& visit);

// Memory-heavy methods: LZMA, LZMA2 and BZip2.
bool is_memory_heavy(const std::vector<std::uint8_t>& method);

// The RISC-V branch filter, decoding direction, on a buffer at stream position `pos`; returns
// the count of bytes that are final (the rest waits for more input).
std::size_t riscv_decode(std::uint8_t* buffer, std::size_t size, std::uint32_t pos);

}  // namespace vlm::archive::sevenz
