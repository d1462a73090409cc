/*
 * Puts crafted archive bytes through the real intake and supplies a shell script that answers in
 * place of 7-Zip. A catalogue is read from a file on disk through an open descriptor, so tests
 * start where a real read does. The script has its payload path, exit status and listing fixed
 * when it is written, and it leaves its arguments, environment and process id in the same folder
 * for a test to read back.
 */
#include "archive_test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"

namespace vlm::archive::testing {

Result<ArchiveCatalog> read_catalog(const vlm::testing::TempDir& dir, const std::string& name, const std::string& bytes,
                                    ArchiveKind kind, std::uint64_t disk_budget, std::optional<RequestedMembers> requested) {
  const auto path = dir / name;
  vlm::testing::write_file(path, bytes);
  auto fd = safe_fs::open_file_read(path.string());
  if (!fd) return std::unexpected(fd.error());
  // No staging folder is given and the stop token is empty, so a read started here has no caller
  // that can cancel it.
  auto catalog = new_archive_catalog(std::nullopt, disk_budget, {});
  if (!catalog) return catalog;
  if (auto s = open_archive_copy(fd->get(), kind, *catalog, requested, std::nullopt); !s) return std::unexpected(s.error());
  return catalog;
}

std::string seven_zip_formats_listing(bool with_rar) {
  // The shape of `7zz i` (trimmed): a column of flags, the format name, its extensions and
  // signature; the codecs with their ids and names.
  std::string text = "\n7-Zip (z) 26.02 (x64)\n\nFormats:\n";
  text += "   C...F..........c.a.m+..  7z       7z            7 z BC AF ' 1C\n";
  if (with_rar) {
    text += "   ...F...........c.a.m+..  Rar      rar r00       R a r ! 1A 07 00\n";
    text += "   ...F...........c.a.m+..  Rar5     rar r00       R a r ! 1A 07 01 00\n";
  }
  text += "   C...FMG........c.a.m+..  zip      zip z01 zipx jar P K 03 04\n\nCodecs:\n";
  text += "    ED     40108 Deflate\n";
  if (with_rar) text += "     D     40301 Rar1\n     D     40302 Rar2\n     D     40303 Rar3\n     D     40305 Rar5\n";
  text += "   EDF  6F10701 7zAES\n\nHashers:\n      4        1 CRC32\n";
  return text;
}

std::filesystem::path write_fake_7zip(const std::filesystem::path& dir, const std::filesystem::path& payload_file,
                                      int exit_code, bool hang, bool claims_rar) {
  const auto script = dir / "fake-7zz";
  vlm::testing::write_file(dir / "formats", seven_zip_formats_listing(claims_rar));
  // "i" lists the formats (and counts how often it was asked); anything else is an extraction.
  std::string text = "#!/bin/sh\nif [ \"$1\" = i ]; then echo i >> '" + (dir / "asked").string() + "'; cat '" +
                     (dir / "formats").string() + "'; exit 0; fi\n";
  text += "printf '%s\\n' \"$PWD\" \"$@\" > '" + (dir / "args").string() + "'\n";
  text += "env > '" + (dir / "env").string() + "'\n";
  text += "echo $$ > '" + (dir / "pid").string() + "'\n";
  text += "cat '" + payload_file.string() + "'\n";
  // The sleep is a child of the shell, so the recorded pid is the shell's and not the sleeper's.
  if (hang) text += "sleep 60 & wait\n";
  // A code of -9 becomes "kill -9 $$" and 2 becomes "exit 2". Either comes after the payload has
  // been written.
  text += exit_code < 0 ? "kill -" + std::to_string(-exit_code) + " $$\n" : "exit " + std::to_string(exit_code) + "\n";
  vlm::testing::write_file(script, text);
  ::chmod(script.c_str(), 0755);
  return script;
}

std::string sha256_hex(const std::string& bytes) { return util::sha256_hex_of_reader_range(bytes); }

}  // namespace vlm::archive::testing
