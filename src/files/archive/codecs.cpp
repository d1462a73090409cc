/*
 * Wraps zlib, bzip2 and zstd decoders as ByteReaders, so decompressed data can be pulled like any
 * other stream, and adds CRC-32 checking on top. Each decoder draws compressed bytes through an
 * InputBuffer and loops until it has output, an error or the true end, because a read of 0 bytes
 * means the end to its caller. The inner reader is borrowed and must outlive the decoder. Since
 * input is fetched in blocks, the inner reader may already stand beyond the end of the compressed
 * stream.
 */
#include "files/archive/codecs.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

#include <fmt/format.h>

namespace vlm::archive {

namespace {

// When such an error reaches copy_entry_data through its reader, it is reported as an unsafe
// archive with the entry's path in front.
AppError codec_error(std::string text) { return AppError::io(std::move(text), "invalid data"); }

// Pulls compressed input in buffer-sized pieces from the inner reader.
class InputBuffer {
 public:
  // The size must be above zero, since a read into an empty buffer gives 0 bytes and would be
  // taken for the end.
  InputBuffer(ByteReader& in, std::size_t size) : in_(in), data_(size) {}
  // Refills when empty; false at the end of the inner reader.
  Result<bool> fill() {
    // Unread bytes lie between pos_ and len_. They are used up before the next read, so a refill
    // never overwrites input the decoder has not taken.
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto n = in_.read(data_);
    if (!n) return fail(n.error());
    pos_ = 0;
    len_ = *n;
    if (*n == 0) eof_ = true;
    return *n != 0;
  }
  std::uint8_t* next() { return data_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  // n must not exceed available(), or the unread count would wrap.
  void consume(std::size_t n) { pos_ += n; }

 private:
  ByteReader& in_;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// Decodes raw deflate or gzip. zlib's state keeps a pointer back to z_, so the object must stay at
// one address, which the factory's unique_ptr ensures.
class InflateReader final : public ByteReader {
 public:
  InflateReader(ByteReader& in, InflateFormat format, bool concatenated, std::size_t input_buffer)
      : input_(in, input_buffer), concatenated_(concatenated) {
    // In zlib, -15 means a 32 KiB window with no header or trailer; adding 16 to 15 selects gzip
    // framing, whose checksum zlib verifies itself.
    window_bits_ = format == InflateFormat::Raw ? -15 : 15 + 16;
    ok_ = inflateInit2(&z_, window_bits_) == Z_OK;
  }
  ~InflateReader() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (!ok_) return fail(codec_error("zlib: initialisation failed"));
    if (done_ || buffer.empty()) return 0;
    for (;;) {
      // Looked at on a later pass, not when the member ends, so that the member's last output is
      // returned before more input is asked for.
      if (ended_member_) {
        // Another member may follow; empty input ends the stream.
        auto more = input_.fill();
        if (!more) return fail(more.error());
        if (!*more) {
          done_ = true;
          return 0;
        }
        // Keeps the window setting and allocated state for the next member. For gzip, bytes that
        // do not start a valid header make the next inflate call fail.
        if (inflateReset(&z_) != Z_OK) return fail(codec_error("zlib: reset failed"));
        ended_member_ = false;
      }
      auto more = input_.fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(codec_error("deflate: compressed data ends early"));
      z_.next_in = input_.next();
      z_.avail_in = static_cast<uInt>(input_.available());
      z_.next_out = buffer.data();
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // zlib lowers avail_in by what it used: with 4,096 bytes offered and 1,000 left, 3,096 are
      // consumed. The rest stays for the next call or member.
      input_.consume(input_.available() - z_.avail_in);
      const std::size_t produced = buffer.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (concatenated_) {
          ended_member_ = true;
        } else {
          done_ = true;
        }
        if (produced > 0) return produced;
        if (done_) return 0;
        // An empty member gives no output but is not the end, so the loop looks for another one.
        continue;
      }
      // Z_BUF_ERROR only says that this call could make no progress, so the loop goes on to fetch
      // more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(codec_error(fmt::format("deflate: {}", z_.msg != nullptr ? z_.msg : "invalid data")));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer input_;
  z_stream z_{};
  int window_bits_;
  bool ok_ = false;
  bool concatenated_;
  bool ended_member_ = false;
  bool done_ = false;
};

// Follows the same loop as InflateReader. The small_ flag selects libbzip2's slower decoder that
// needs less memory.
class Bzip2Reader final : public ByteReader {
 public:
  Bzip2Reader(ByteReader& in, bool concatenated, std::size_t input_buffer, bool small)
      : input_(in, input_buffer), concatenated_(concatenated), small_(small) {
    ok_ = BZ2_bzDecompressInit(&bz_, 0, small_ ? 1 : 0) == BZ_OK;
  }
  ~Bzip2Reader() override {
    if (ok_) BZ2_bzDecompressEnd(&bz_);
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (!ok_) return fail(codec_error("bzip2: initialisation failed"));
    if (done_ || buffer.empty()) return 0;
    for (;;) {
      if (ended_stream_) {
        auto more = input_.fill();
        if (!more) return fail(more.error());
        if (!*more) {
          done_ = true;
          return 0;
        }
        // libbzip2 has no reset call, so each further stream needs a full end and init. If init
        // fails, ok_ turns false and the destructor does not end the decoder a second time.
        BZ2_bzDecompressEnd(&bz_);
        bz_ = bz_stream{};
        ok_ = BZ2_bzDecompressInit(&bz_, 0, small_ ? 1 : 0) == BZ_OK;
        if (!ok_) return fail(codec_error("bzip2: initialisation failed"));
        ended_stream_ = false;
      }
      auto more = input_.fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(codec_error("bzip2: compressed data ends early"));
      bz_.next_in = reinterpret_cast<char*>(input_.next());
      bz_.avail_in = static_cast<unsigned>(input_.available());
      bz_.next_out = reinterpret_cast<char*>(buffer.data());
      bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(buffer.size(), 1u << 30));
      const int rc = BZ2_bzDecompress(&bz_);
      input_.consume(input_.available() - bz_.avail_in);
      const std::size_t produced = buffer.size() - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        if (concatenated_) {
          ended_stream_ = true;
        } else {
          done_ = true;
        }
        if (produced > 0) return produced;
        if (done_) return 0;
        continue;
      }
      if (rc != BZ_OK) return fail(codec_error(fmt::format("bzip2: invalid data ({})", rc)));
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer input_;
  bz_stream bz_{};
  bool ok_ = false;
  bool concatenated_;
  bool small_;
  bool ended_stream_ = false;
  bool done_ = false;
};

// Accepts any number of frames in a row, as zstd starts the next one by itself. Empty input is a
// valid empty stream here, while the other two decoders report it as ending early.
class ZstdReader final : public ByteReader {
 public:
  explicit ZstdReader(ByteReader& in) : input_(in, ZSTD_DStreamInSize()) {
    ctx_ = ZSTD_createDCtx();
    // A frame may ask for a window of up to 2^31; 128 MiB is plenty for mod archives and keeps
    // a hostile frame from reserving gigabytes.
    if (ctx_ != nullptr) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 27);
  }
  // ZSTD_freeDCtx accepts null, so a failed creation needs no check.
  ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (ctx_ == nullptr) return fail(codec_error("zstd: initialisation failed"));
    if (done_ || buffer.empty()) return 0;
    for (;;) {
      auto more = input_.fill();
      if (!more) return fail(more.error());
      if (!*more) {
        if (frame_open_) return fail(codec_error("zstd: compressed data ends early"));
        done_ = true;
        return 0;
      }
      ZSTD_inBuffer in{input_.next(), input_.available(), 0};
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      input_.consume(in.pos);
      if (ZSTD_isError(rc)) return fail(codec_error(fmt::format("zstd: {}", ZSTD_getErrorName(rc))));
      // A result of 0 means a frame is fully decoded and flushed; otherwise more is expected, and
      // input that ends then is an error.
      frame_open_ = rc != 0;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  InputBuffer input_;
  ZSTD_DCtx* ctx_ = nullptr;
  bool frame_open_ = false;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ByteReader> make_inflate_reader(ByteReader& in, InflateFormat format, bool concatenated,
                                                std::size_t input_buffer) {
  return std::make_unique<InflateReader>(in, format, concatenated, input_buffer);
}

std::unique_ptr<ByteReader> make_bzip2_reader(ByteReader& in, bool concatenated, std::size_t input_buffer,
                                              bool small_memory) {
  return std::make_unique<Bzip2Reader>(in, concatenated, input_buffer, small_memory);
}

std::unique_ptr<ByteReader> make_zstd_reader(ByteReader& in) { return std::make_unique<ZstdReader>(in); }

// Feeds zlib pieces of at most 1 GiB because its length type is 32 bits wide. Passing each result
// into the next call gives the same value as one pass over all the bytes.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(take)));
    bytes = bytes.subspan(take);
  }
  return crc;
}

// The comparison happens once, on the first 0-byte read into a non-empty buffer. A caller that
// stops at the last data byte never triggers it; the final probe in copy_entry_data does reach the
// end.
Result<std::size_t> Crc32Reader::read(std::span<std::uint8_t> buffer) {
  auto n = inner_.read(buffer);
  if (!n) return n;
  if (*n > 0) {
    crc_ = crc32_update(crc_, buffer.first(*n));
  } else if (!checked_ && !buffer.empty()) {
    checked_ = true;
    // Without an expected value the sum is computed but not compared.
    if (expected_ && *expected_ != crc_) {
      return fail(codec_error(fmt::format("CRC-32 mismatch (expected {:08x}, got {:08x})", *expected_, crc_)));
    }
  }
  return n;
}

}  // namespace vlm::archive
