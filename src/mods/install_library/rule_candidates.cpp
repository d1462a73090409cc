/*
 * Tries rules against a payload and gathers the mappings that fit, dropping equal ones.
 * Single-file rules go first and can work without an archive; folder rules need the member set and
 * are skipped when there is a FOMOD hint. They run over the members as listed and, if a top folder
 * is reported, again with it stripped. The stripped sources get that folder put back, so that they
 * still name listed members.
 */
#include "mods/install_library/rule_candidates.hpp"

#include <algorithm>

#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"

namespace vlm::install_library {

namespace {

constexpr std::string_view kModuleConfigName = "moduleconfig.xml";
constexpr std::string_view kFomodFolder = "fomod";
// Payload extensions that are archives themselves; their rules need a readable archive.
constexpr std::string_view kArchiveExtensions[] = {"jar", "zip"};

// Gives the empty string for a name with no dot or with an extension that is not valid UTF-8. Only
// the part after the last dot counts: "Pack.tar.GZ" gives "gz".
std::string payload_extension(std::string_view filename) {
  const auto dot = filename.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const auto extension = filename.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return {};
  return util::ascii_lowercase(extension);
}

std::optional<RuleCandidate> single_file_candidate(const LibraryInstallEntry& entry,
                                                   const std::optional<ArchiveMembers>& archive,
                                                   const std::vector<std::string>& extensions,
                                                   const records::ArchiveRule& rule) {
  const std::string extension = payload_extension(entry.filename);
  if (std::ranges::find(extensions, extension) == extensions.end()) return std::nullopt;
  const bool archive_extension = std::ranges::find(kArchiveExtensions, extension) != std::end(kArchiveExtensions);
  // Required files can be checked only inside an archive, so without a listing such a rule gives
  // no candidate, and neither does a jar or zip.
  if ((archive_extension || !rule.required_files.empty()) && !archive) return std::nullopt;
  if (archive && !installs::required_files_present(archive->members, "", rule.required_files)) return std::nullopt;
  RuleCandidate candidate;
  candidate.mappings.emplace(entry.filename, entry.filename);
  return candidate;
}

void append_distinct(std::vector<RuleCandidate>& candidates, RuleCandidate candidate) {
  // Equality covers all fields, so the same mappings under another layout stay a second candidate.
  if (std::ranges::find(candidates, candidate) == candidates.end()) candidates.push_back(std::move(candidate));
}

}  // namespace

bool has_fomod_hint(const installs::MemberPaths& members) {
  for (const auto& member : members) {
    const auto slash = member.find_last_of('/');
    const std::string name = util::ascii_lowercase(slash == std::string::npos ? member : member.substr(slash + 1));
    if (name == kModuleConfigName) return true;
  }
  return installs::has_fomod_folder(members);
}

installs::MemberPaths strip_common_root_folder(const installs::MemberPaths& members, std::string_view prefix) {
  const std::string folder = std::string(prefix) + "/";
  installs::MemberPaths stripped;
  for (const auto& member : members) {
    // The slash in `folder` keeps "Mod" from matching "Modding/a.txt", and the size test keeps an
    // entry for the folder itself from becoming an empty path. Members outside the folder are
    // dropped.
    if (member.size() > folder.size() && member.starts_with(folder)) stripped.insert(member.substr(folder.size()));
  }
  return stripped;
}

Result<std::vector<RuleCandidate>> collect_adapter_rule_candidates(const LibraryInstallEntry& entry,
                                                                   const std::optional<ArchiveMembers>& archive,
                                                                   const std::vector<std::string>& extensions,
                                                                   const std::vector<records::ArchiveRule>& rules,
                                                                   const std::optional<std::string>& folder_name) {
  std::vector<RuleCandidate> candidates;
  for (const auto& rule : rules) {
    if (rule.layout != records::ArchiveLayout::SingleFile) continue;
    if (auto candidate = single_file_candidate(entry, archive, extensions, rule)) {
      append_distinct(candidates, std::move(*candidate));
    }
  }
  if (!archive || has_fomod_hint(archive->members)) return candidates;

  // The members as listed, then without the archive's single top folder (sources keep their
  // listed paths either way).
  struct Variant {
    installs::MemberPaths members;
    std::string source_prefix;
  };
  // Take "Mod/info.json" with top folder "Mod" and a ModDirectory rule requiring "info.json". As
  // listed, the path maps to itself; stripped, it becomes "library-placeholder/info.json" from the
  // same source, which makes two candidates. If the request names the folder "Mod", both are equal
  // and one remains.
  std::vector<Variant> variants{{archive->members, ""}};
  if (archive->root_prefix) {
    auto stripped = strip_common_root_folder(archive->members, *archive->root_prefix);
    if (stripped != archive->members) variants.push_back({std::move(stripped), *archive->root_prefix + "/"});
  }
  const std::string folder = folder_name.value_or(std::string(kPlaceholderFolderName));
  for (const auto& variant : variants) {
    for (const auto& rule : rules) {
      if (rule.layout != records::ArchiveLayout::ModDirectory && rule.layout != records::ArchiveLayout::StripPrefix) {
        continue;
      }
      // Repeats the test by which map_mod_directory decides to put all members under the folder
      // name. The placeholder stands in for a missing name so that the rule still yields a
      // mapping, and this flag tells the caller that a real name is needed.
      const bool needs_folder = !folder_name && rule.layout == records::ArchiveLayout::ModDirectory &&
                                installs::required_files_present(variant.members, "", rule.required_files);
      auto mapped = installs::apply_archive_rule(rule, variant.members, folder);
      if (!mapped) return fail(std::move(mapped.error()));
      if (!*mapped) continue;
      RuleCandidate candidate;
      candidate.archive = true;
      candidate.requires_folder_name = needs_folder;
      candidate.layout = rule.layout;
      for (const auto& [destination, member] : (*mapped)->destinations) {
        candidate.mappings.emplace(destination, variant.source_prefix + member);
      }
      for (const auto& member : (*mapped)->ignored) candidate.ignored.push_back(variant.source_prefix + member);
      append_distinct(candidates, std::move(candidate));
    }
  }
  return candidates;
}

}  // namespace vlm::install_library
