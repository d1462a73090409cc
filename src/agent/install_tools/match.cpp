/*
 * Reports how one library entry could be installed for a game, without installing anything. The
 * entry, the game and its adapter are loaded first; an archive is then inspected, and the
 * adapter's rules for each mod type are tried against the entry. Each match becomes a candidate
 * whose status says what still stands in the way. Archive details, FOMOD data and any active
 * install complete the report. Gaps such as a missing adapter or an unreadable FOMOD configuration
 * become warnings, while failed loads end the call.
 */
#include "agent/install_tools/match.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "games/registry/game_record.hpp"
#include "mods/fomod/preview.hpp"
#include "mods/install_library/archive_inspection.hpp"
#include "mods/install_library/install_loads.hpp"
#include "mods/install_library/install_root.hpp"
#include "mods/install_library/library_entry.hpp"
#include "mods/install_library/payload_kind.hpp"
#include "mods/install_library/rule_candidates.hpp"
#include "mods/installs/active_install.hpp"
#include "mods/installs/archive_rules.hpp"

namespace vlm::agent {
namespace {

constexpr std::string_view kFomodModType = "fomod";

// The FOMOD state of an inspection: none without a configuration.
std::optional<std::string> fomod_state(const install_library::LibraryArchiveInspection& inspection) {
  // The field answers two questions in turn: whether there is a configuration at all, and whether
  // it could be read. Only a readable one whose automatic selection is Safe counts as "automatic".
  if (!inspection.fomod) return std::nullopt;
  if (!*inspection.fomod) return std::string("unavailable");
  return std::string((*inspection.fomod)->automatic_selection.status == fomod::SelectionStatus::Safe ? "automatic"
                                                                                                     : "requiresUser");
}

bool has_layout(const std::vector<records::ArchiveRule>& rules, records::ArchiveLayout layout) {
  return std::ranges::any_of(rules, [&](const records::ArchiveRule& rule) { return rule.layout == layout; });
}

// The member paths listed for the model: at most 200, and the first one past the byte budget ends
// the list.
std::vector<std::string> listed_members(const installs::MemberPaths& members) {
  std::vector<std::string> listed;
  std::size_t budget = kMaxMatchEntryBytes;
  for (const auto& path : members) {
    // With a budget of 10 bytes and paths of 4, 5 and 3 bytes, the first two are listed and leave
    // 1, so the third ends the list. Stopping instead of skipping keeps the result an unbroken
    // start of the member list.
    if (listed.size() == kMaxMatchEntries || path.size() > budget) break;
    budget -= path.size();
    listed.push_back(path);
  }
  return listed;
}

}  // namespace

Result<records::InstallMatchReport> match_library_mod(const transaction::TransactionContext& ctx, std::string_view game_id,
                                                      std::string_view entry_id, std::stop_token cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto entry = install_library::load_library_entry_for_install(ctx.paths, ctx.db, game_id, entry_id);
  if (!entry) return fail(std::move(entry.error()));
  auto game = games::load_registered_game_locked(ctx.db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto adapter = install_library::load_game_adapter_for_install(ctx.db, *game);
  if (!adapter) return fail(std::move(adapter.error()));

  records::InstallMatchReport report;
  report.warnings.emplace_back(kMatchNoProofWarning);
  // A game without an adapter is no error: the report then has no candidates but still describes
  // the archive.
  if (!*adapter) report.warnings.emplace_back(kMatchNoAdapterWarning);

  auto is_archive = install_library::is_library_payload_archive(*entry);
  if (!is_archive) return fail(std::move(is_archive.error()));
  // Stays empty for an entry that is no archive, which also leaves the FOMOD status unset and
  // skips the archive fields below.
  std::optional<install_library::LibraryArchiveInspection> inspection;
  if (*is_archive) {
    auto inspected = install_library::inspect_library_archive(*entry, true, true, cancel);
    if (!inspected) return fail(std::move(inspected.error()));
    inspection = std::move(*inspected);
  }

  std::optional<std::string> fomod_status;
  if (inspection) {
    fomod_status = fomod_state(*inspection);
    if (inspection->fomod && !*inspection->fomod) {
      report.warnings.push_back(std::string(kMatchFomodUnreadablePrefix) + inspection->fomod->error().display());
    }
  }

  if (*adapter) {
    std::optional<install_library::ArchiveMembers> members;
    if (inspection) members = inspection->archive;
    for (const auto& mod_type : (*adapter)->mod_types) {
      const auto rules = installs::select_archive_rules(**adapter, mod_type.id);
      if (rules.empty()) continue;
      auto matches = install_library::collect_adapter_rule_candidates(*entry, members, mod_type.extensions, rules,
                                                                      std::nullopt);
      if (!matches) return fail(std::move(matches.error()));
      // Only success or failure of the root lookup matters here. A failure does not end the call;
      // it marks this mod type's candidates as "rootUnavailable".
      const bool root_available =
          install_library::resolve_install_root(ctx.paths, ctx.db, *game, *adapter, mod_type).has_value();
      for (const auto& match : *matches) {
        std::string status = "matched";
        // The order of the tests sets the priority. Two matches with a usable root are both
        // "ambiguous", even if one also needs a folder name; a single match that needs one is
        // "requiresFolderName".
        if (!root_available) {
          status = "rootUnavailable";
        } else if (matches->size() > 1) {
          status = "ambiguous";
        } else if (match.requires_folder_name) {
          status = "requiresFolderName";
        }
        report.candidates.push_back({mod_type.id, mod_type.root, match.layout, std::move(status)});
      }
      const bool manual = has_layout(rules, records::ArchiveLayout::Manual);
      // The "fomod" mod type gets a manual candidate besides any rule matches, provided it has a
      // manual rule and no single-file rule. Its status follows the configuration: "automatic"
      // becomes "matched", while "requiresUser" and "unavailable" both become "requiresUser".
      if (fomod_status && mod_type.id == kFomodModType && manual && !has_layout(rules, records::ArchiveLayout::SingleFile)) {
        std::string status = !root_available ? "rootUnavailable" : *fomod_status == "automatic" ? "matched" : "requiresUser";
        report.candidates.push_back({mod_type.id, mod_type.root, records::ArchiveLayout::Manual, std::move(status)});
      } else if (matches->empty() && manual) {
        report.candidates.push_back({mod_type.id, mod_type.root, records::ArchiveLayout::Manual,
                                     root_available ? "requiresUser" : "rootUnavailable"});
      }
    }
  }

  if (inspection && inspection->fomod && *inspection->fomod) {
    std::string text = fomod::write_fomod_preview_json(**inspection->fomod);
    // An oversized preview is left out whole, since cutting it would break the JSON.
    if (text.size() <= kMaxMatchFomodBytes) report.fomod = json::RawJson{std::move(text)};
  }
  // Both states imply a readable configuration, so a missing preview can only mean that it
  // exceeded the size limit. "unavailable" is left out because it already has its own warning.
  if ((fomod_status == "automatic" || fomod_status == "requiresUser") && !report.fomod) {
    report.warnings.emplace_back(kMatchFomodTooLargeWarning);
  }

  if (inspection) {
    report.archive_entries = listed_members(inspection->archive.members);
    report.archive_file_count = inspection->listing.file_count;
    report.archive_format = inspection->format;
    report.readme = inspection->readme;
  }
  // With 500 files in the archive and 200 paths listed, this is true. It compares against the full
  // file count, so it covers both the entry limit and the byte budget.
  report.archive_entries_truncated = report.archive_entries.size() < report.archive_file_count;
  // Moved only here because the warning test above still reads the status.
  report.fomod_status = std::move(fomod_status);

  auto active = installs::find_active_library_install(ctx.db, game->id, entry->entry_id);
  if (!active) return fail(std::move(active.error()));
  report.active_install_id = std::move(*active);
  report.game_id = game->id;
  report.artifact_id = entry->entry_id;
  report.filename = entry->filename;
  report.artifact_sha256 = entry->sha256;
  if (*adapter) report.adapter_slug = (*adapter)->slug;
  return report;
}

}  // namespace vlm::agent
