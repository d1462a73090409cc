// The inspection of a library archive before any mapping of it is trusted: the payload still
// hashes to the entry's SHA-256, its catalogue is read by the archive layer (which keeps the per-
// file SHA-256 values), and at most a README and the FOMOD configuration are read into memory,
// each under its cap. The verified listing it gives is what the payload cache, the reviewed
// mappings and the rule candidates compare against. Reads the payload; takes the archive lock
// while it reads the catalogue; blocking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "mods/fomod/preview.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/install_library/payload_cache.hpp"
#include "mods/install_library/rule_candidates.hpp"
#include "mods/installs/archive_rules.hpp"
#include "records/install.hpp"

namespace vlm::install_library {

inline constexpr std::uint64_t kReadmeCap = 32'768;
// 256 KiB and one byte, so that a longer configuration shows as cut.
inline constexpr std::uint64_t kFomodConfigCap = 262'145;
inline constexpr std::size_t kMaxRequestedMembers = 8;
inline constexpr std::uint64_t kMaxRequestedBytes = 524'288;

struct LibraryArchiveInspection {
  // The archive's format as the archive layer names it ("zip", "7z", ...).
  std::string format;
  VerifiedArchiveListing listing;
  // The installable members ("/" separators, files only) and the archive's single top folder.
  ArchiveMembers archive;
  std::optional<records::ReadmeExcerpt> readme;
  // None when FOMOD was not asked for or the archive shows no sign of one; else the preview of its
  // configuration or why there is none.
  std::optional<Result<fomod::FomodPreview>> fomod;
};

// The file members of a catalogue by their normalised path; Invalid "归档中没有可安装的文件" when
// there is none.
Result<installs::MemberPaths> index_installable_members(const std::vector<archive::ArchiveEntry>& entries);

// The README among `members`: a file named readme, readme.md, readme.txt or readme.markdown
// (ASCII case ignored) with the fewest path components, then the smallest path.
std::optional<std::string> pick_readme_member(const installs::MemberPaths& members);

// The inspection of the entry's archive payload. Refusals of its own: UnsafeArchive
// "归档预览超过保留字节预算", NotFound "归档缺少请求的普通文件成员", Conflict "模组库归档在预览期间变化";
// the archive layer's errors pass through. A README that is no readable text is simply left out.
Result<LibraryArchiveInspection> inspect_library_archive(const LibraryInstallEntry& entry, bool want_readme, bool want_fomod,
                                                         std::stop_token cancel);

#ifdef VLM_TEST_BUILD
// Called after the first listing and before the payload is opened for its private copy, so a test
// can swap the payload in between. An empty function removes it.
void set_inspection_listed_hook_for_tests(std::function<void()> hook);
#endif

}  // namespace vlm::install_library
