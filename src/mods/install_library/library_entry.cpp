/*
 * Vets a library entry before an install uses it, looks up the adapter mod type the install asks
 * for, and decides whether the FOMOD road applies. The functions share no state and need no order
 * of calls among themselves. A bad file name or digest ends the entry check with an error, while a
 * bad version only costs the entry its version.
 */
#include "mods/install_library/library_entry.hpp"

#include "core/util/unicode_text.hpp"
#include "mods/installs/archive_rules.hpp"

namespace vlm::install_library {

namespace {

constexpr std::size_t kSha256Digits = 64;
constexpr std::size_t kMaxVersionBytes = 256;
constexpr std::string_view kBadShaText = "模组库 SHA-256 无效";
constexpr std::string_view kUndeclaredModTypeText = "适配包未声明该模组类型";
constexpr std::string_view kNoAdapterModTypeText = "此游戏没有适配包；不得指定适配包模组类型";
constexpr std::string_view kFomodModType = "fomod";

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != kSha256Digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Blank text fails first, then the length in bytes, so a version of 100 three-byte characters (300
// bytes) is dropped. The loop steps by the length the decoder reports; stepping by single bytes
// would decode from the middle of a character.
bool is_kept_version(std::string_view text) {
  if (util::trim_white_space(text).empty() || text.size() > kMaxVersionBytes) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    if (util::is_control_character(util::decode_utf8_at(text, pos, length))) return false;
    pos += length;
  }
  return true;
}

}  // namespace

Result<LibraryInstallEntry> check_library_entry(LibraryInstallEntry entry) {
  if (auto ok = installs::validate_single_file_name(entry.filename); !ok) return fail(std::move(ok.error()));
  if (!is_lower_hex_sha256(entry.sha256)) return fail(AppError::invalid(std::string(kBadShaText)));
  if (entry.version && !is_kept_version(*entry.version)) entry.version.reset();
  return entry;
}

Result<std::optional<records::ModType>> find_adapter_mod_type(const std::optional<records::GameAdapter>& adapter,
                                                              const std::optional<std::string>& mod_type_id) {
  if (!mod_type_id) return std::optional<records::ModType>();
  if (!adapter) return fail(AppError::invalid(std::string(kNoAdapterModTypeText)));
  for (const auto& mod_type : adapter->mod_types) {
    if (mod_type.id == *mod_type_id) return std::optional<records::ModType>(mod_type);
  }
  return fail(AppError::invalid(std::string(kUndeclaredModTypeText)));
}

bool uses_fomod_install_road(const std::optional<std::string>& mod_type_id, const std::vector<records::ArchiveRule>& rules) {
  // An absent id compares unequal to the string, so it ends here as well.
  if (mod_type_id != kFomodModType) return false;
  bool manual = false;
  for (const auto& rule : rules) {
    if (rule.layout == records::ArchiveLayout::SingleFile) return false;
    manual = manual || rule.layout == records::ArchiveLayout::Manual;
  }
  return manual;
}

}  // namespace vlm::install_library
