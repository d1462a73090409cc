// Small writers of archives for the tests: ZIP, tar, RAR (stored entries) and 7z headers built
// byte by byte, so each hostile case shows exactly the structure it exercises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlm::archive::testing {

std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
std::uint32_t crc32_of(std::string_view bytes);

// ---- ZIP ----
struct ZipItem {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd
  std::uint16_t made_by = (3 << 8) | 20;
  std::uint32_t external = 0;
  std::uint16_t flags = 0;
  std::optional<std::size_t> share_local_with;  // point at another item's local header
  std::optional<std::uint32_t> crc_override;
  std::optional<std::uint32_t> unpacked_override;  // the size the headers declare
};
struct ZipOptions {
  std::string stub;  // bytes in front of the archive
  std::string comment;
  std::string after_comment;  // trailing bytes after the end record
  bool zip64 = false;
  std::string zip64_gap;                                   // bytes between the ZIP64 record and its locator
  std::optional<std::uint16_t> entry_count;                // claimed count in the end record
  std::string directory_tail;                              // bytes after the last directory header
  std::optional<std::uint64_t> packed_override_for_first;  // the first entry's packed size
};
std::string build_zip(const std::vector<ZipItem>& items, const ZipOptions& options = {});
std::string compress_data(std::uint16_t method, const std::string& data);
// A gzip member of the data.
std::string gzip_data(const std::string& data);

// ---- tar ----
struct TarHeader {
  std::string name;
  std::uint64_t size = 0;
  char type = '0';
  std::string prefix;
  bool gnu_magic = false;
  int checksum_delta = 0;
  std::string size_field;  // raw size field text, when set
};
std::string tar_header(const TarHeader& header);
std::string tar_padding(std::uint64_t size);
std::string tar_file(const std::string& name, const std::string& data, char type = '0');
std::string tar_pax(const std::string& records, char type = 'x');
std::string tar_end();  // two zero blocks
std::string pax_record(const std::string& key, const std::string& value);

// ---- RAR (stored entries) ----
struct RarItem {
  std::string name;
  std::string data;
  bool is_dir = false;
  std::uint8_t host = 2;  // RAR 4: 2 Windows, 3 Unix; RAR 5: 0 Windows, 1 Unix
  std::uint32_t attributes = 0x20;
  std::optional<std::uint32_t> crc_override;
  bool omit_crc = false;                           // RAR 5 only
  std::string rar5_extra;                          // raw extra area records (RAR 5)
  std::optional<std::uint32_t> unpacked_override;  // RAR 4: the declared unpacked size
};
std::string build_rar4(const std::vector<RarItem>& items, std::uint16_t main_flags = 0, bool with_end = true);
std::string build_rar5(const std::vector<RarItem>& items, bool with_end = true);
std::string rar5_block(std::uint64_t type, std::uint64_t flags, const std::string& fields, const std::string& extra = {},
                       std::optional<std::uint64_t> data_size = std::nullopt);
std::string rar_vint(std::uint64_t v);

// ---- 7z ----
struct SevenzCoder {
  std::string method;  // id bytes
  std::string props;
};
struct SevenzFile {
  std::string name;
  std::uint64_t size = 0;  // data files only
  bool has_stream = true;
  bool is_dir = false;
  bool anti = false;
  std::optional<std::uint32_t> attributes;
};
struct SevenzSpec {
  std::string packed;                       // the packed stream (one folder)
  std::vector<SevenzCoder> coders;          // chained: coder i's input is coder i+1's output
  std::vector<std::uint64_t> unpack_sizes;  // one per coder
  std::vector<SevenzFile> files;
  std::optional<std::uint64_t> packed_size_override;
};
std::string build_7z(const SevenzSpec& spec);
// A signature header pointing at `header` placed after `body`.
std::string sevenz_wrap(const std::string& body, const std::string& header);
std::string sevenz_number(std::uint64_t v);

}  // namespace vlm::archive::testing
