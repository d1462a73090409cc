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
  auto catalog = new_archive_catalog(std::nullopt, disk_budget, {});
  if (!catalog) return catalog;
  if (auto s = open_archive_copy(fd->get(), kind, *catalog, requested, std::nullopt); !s) return std::unexpected(s.error());
  return catalog;
}

std::filesystem::path write_fake_7zip(const std::filesystem::path& dir, const std::filesystem::path& payload_file,
                                      int exit_code, bool hang) {
  const auto script = dir / "fake-7zz";
  std::string text = "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + (dir / "args").string() + "'\n";
  text += "env > '" + (dir / "env").string() + "'\n";
  text += "echo $$ > '" + (dir / "pid").string() + "'\n";
  text += "cat '" + payload_file.string() + "'\n";
  if (hang) text += "sleep 60 & wait\n";
  text += "exit " + std::to_string(exit_code) + "\n";
  vlm::testing::write_file(script, text);
  ::chmod(script.c_str(), 0755);
  return script;
}

std::string sha256_hex(const std::string& bytes) { return util::sha256_hex_of_reader_range(bytes); }

}  // namespace vlm::archive::testing
