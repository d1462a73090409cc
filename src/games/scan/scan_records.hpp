// What a game scan is asked with and what it answers: the options, one page of results and the
// warnings met on the way. Pure records.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "core/json/read_error.hpp"
#include "games/registry/candidate.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::games_scan {

// Stands in for an absent directory or entry limit, so the budget checks need no separate case: a
// counter would have to reach 2^64 - 1 to hit it.
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The record itself accepts any values. check_options later requires absolute paths in all five
// lists and refuses a directory or entry limit of 0.
struct ScanOptions {
  std::vector<std::string> user_roots;
  std::vector<std::string> steam_roots;
  std::vector<std::string> epic_roots;
  std::vector<std::string> epic_manifest_dirs;
  std::vector<std::string> legendary_installed_files;
  // Also governs launcher discovery: when false, the Steam, Epic and Legendary locations come only
  // from the lists above.
  bool include_common_roots = true;
  std::optional<std::uint64_t> max_depth;
  // Counts distinct folders recorded as probes; reporting a known folder again costs nothing.
  std::optional<std::uint64_t> max_directories;
  // One budget for the whole scan, not one per root.
  std::optional<std::uint64_t> max_entries;
  page_tasks::PageRequest page;

  bool operator==(const ScanOptions&) const = default;
};

// One problem met during a scan: the path as shown and the message.
struct ScanWarning {
  // Made by paths::display_path for showing, so it should not be used to open the file.
  std::string path;
  std::string key;
  std::map<std::string, std::string> args;
  std::string message;

  bool operator==(const ScanWarning&) const = default;
};

// One page of a scan. The default value is the empty page.
struct ScanResult {
  // Sorted by falling confidence and then by path, within this page only.
  std::vector<games::GameCandidate> candidates;
  // At most kMaxWarningsPerPage; further ones are dropped without a trace.
  std::vector<ScanWarning> warnings;
  // This and the entry count are running totals of the scan, not of the page. If one page says 40
  // and the next 55, the second added 15.
  std::uint64_t directories_checked = 0;
  std::uint64_t entries_checked = 0;
  // Once a budget has refused something, this stays true on all later pages of the scan.
  bool truncated = false;
  // take_page leaves this empty, so a page built by the scan itself carries no cursor.
  std::optional<std::string> next_cursor;

  bool operator==(const ScanResult&) const = default;
};

// Reads the "options" argument (unknown keys are refused naming the ten expected ones).
std::expected<ScanOptions, json::ReadError> read_scan_options(const nlohmann::json& value);
std::string scan_result_json(const ScanResult& result);

}  // namespace vlm::games_scan

// The quoted names are what callers send. A member can be renamed freely, but changing a quoted
// name breaks existing requests, since unknown keys are refused.
template <>
struct vlm::json::Record<vlm::games_scan::ScanOptions> {
  using T = vlm::games_scan::ScanOptions;
  static constexpr std::string_view name = "ScanOptions";
  static constexpr auto fields = std::tuple{
      field("userRoots", &T::user_roots).default_if_absent(),
      field("steamRoots", &T::steam_roots).default_if_absent(),
      field("epicRoots", &T::epic_roots).default_if_absent(),
      field("epicManifestDirs", &T::epic_manifest_dirs).default_if_absent(),
      field("legendaryInstalledFiles", &T::legendary_installed_files).default_if_absent(),
      field("includeCommonRoots", &T::include_common_roots).default_if_absent(),
      field("maxDepth", &T::max_depth),
      field("maxDirectories", &T::max_directories),
      field("maxEntries", &T::max_entries),
      field("page", &T::page).default_if_absent()};
};

template <>
struct vlm::json::Record<vlm::games_scan::ScanWarning> {
  using T = vlm::games_scan::ScanWarning;
  static constexpr std::string_view name = "ScanWarning";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("key", &T::key), field("args", &T::args),
                                            field("message", &T::message)};
};

// scan_games answers with these names, so a new member of the page reaches the caller only once it
// is listed here.
template <>
struct vlm::json::Record<vlm::games_scan::ScanResult> {
  using T = vlm::games_scan::ScanResult;
  static constexpr std::string_view name = "ScanResult";
  static constexpr auto fields = std::tuple{field("candidates", &T::candidates),
                                            field("warnings", &T::warnings),
                                            field("directoriesChecked", &T::directories_checked),
                                            field("entriesChecked", &T::entries_checked),
                                            field("truncated", &T::truncated),
                                            field("nextCursor", &T::next_cursor)};
};
