// The mappings an adapter's archive rules propose for a library payload. The plan builder installs
// the one candidate when there is exactly one; the agent's match report lists them all. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error/app_error.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/installs/archive_rules.hpp"
#include "records/adapter.hpp"

namespace vlm::install_library {

// The folder a folder layout creates when the request names none.
inline constexpr std::string_view kPlaceholderFolderName = "library-placeholder";

// The installable members of a verified archive listing and the single top folder it reports.
struct ArchiveMembers {
  installs::MemberPaths members;
  std::optional<std::string> root_prefix;
};

struct RuleCandidate {
  // Destination -> source: an archive member's path, or the payload's file name for a single file.
  std::map<std::string, std::string> mappings;
  std::vector<std::string> ignored;
  bool archive = false;
  bool requires_folder_name = false;
  records::ArchiveLayout layout = records::ArchiveLayout::SingleFile;

  bool operator==(const RuleCandidate&) const = default;
};

// Some member is named ModuleConfig.xml or lies in a "fomod" folder (ASCII case-insensitive).
bool has_fomod_hint(const installs::MemberPaths& members);

// The members below the folder `prefix`, with that folder removed from their paths.
installs::MemberPaths strip_common_root_folder(const installs::MemberPaths& members, std::string_view prefix);

// The distinct candidates of `rules` (those of the chosen mod type, in adapter order), in the order
// found; `archive` is absent for a payload that is no archive. The first rule error ends it.
Result<std::vector<RuleCandidate>> collect_adapter_rule_candidates(const LibraryInstallEntry& entry,
                                                                   const std::optional<ArchiveMembers>& archive,
                                                                   const std::vector<std::string>& extensions,
                                                                   const std::vector<records::ArchiveRule>& rules,
                                                                   const std::optional<std::string>& folder_name);

}  // namespace vlm::install_library
