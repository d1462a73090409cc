// A mod library entry as the library install uses it, the checks on it, and the adapter's mod
// type the install asks for. Pure, apart from what each function says it reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/adapter.hpp"
#include "records/install.hpp"

namespace vlm::install_library {

// What the library gives for one entry bound to a game.
struct LibraryInstallEntry {
  std::string entry_id;
  std::string game_id;
  std::string name;
  std::string filename;  // the payload's original file name
  std::string sha256;    // 64 lower-case hexadecimal digits
  std::filesystem::path payload_path;
  // The folder under which the extracted payload is cached, in a folder named by the SHA-256.
  std::filesystem::path payload_cache_base;
  std::optional<std::string> version;
  std::string source_id;
  std::optional<records::DownloadOrigin> download_origin;

  std::filesystem::path payload_cache_dir() const { return payload_cache_base / sha256; }

  bool operator==(const LibraryInstallEntry&) const = default;
};

// The checks on an entry read from the library, in order: one plain file name, a SHA-256 of
// lower-case hexadecimal digits (Invalid "模组库 SHA-256 无效"); a version that is blank, longer
// than 256 bytes or holds a control character is dropped.
Result<LibraryInstallEntry> check_library_entry(LibraryInstallEntry entry);

// The mod type `mod_type_id` of the adapter, none when no id is given; Invalid
// "适配包未声明该模组类型" or "此游戏没有适配包；不得指定适配包模组类型".
Result<std::optional<records::ModType>> find_adapter_mod_type(const std::optional<records::GameAdapter>& adapter,
                                                              const std::optional<std::string>& mod_type_id);

// The FOMOD road: mod type "fomod", some "manual" rule and no "single_file" rule among `rules`.
bool uses_fomod_install_road(const std::optional<std::string>& mod_type_id, const std::vector<records::ArchiveRule>& rules);

}  // namespace vlm::install_library
