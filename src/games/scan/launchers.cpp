/*
 * Finds installed games through the records of store launchers and adds their folders to the scan
 * as probes. Each scan reads its records, checks every entry, describes it in a DiscoverySource
 * and ends in probe_launcher_directory. Steam's libraries wait in the scratch tables steam_queue
 * and steam_seen, while the other scans remember visited files or folders in a local set. A bad
 * file or entry becomes a warning and the scan goes on; cancellation and failures of the context
 * or its scratch database are returned and end it.
 */
#include "games/scan/launchers.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/utf8.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/game_root.hpp"
#include "games/scan/heroic_stores.hpp"
#include "games/scan/launcher_files.hpp"
#include "records/discovery.hpp"

namespace vlm::games_scan {

// One entry of a Legendary "installed.json"; Legendary writes many more keys, which are skipped.
struct LegendaryInstall {
  std::string install_path;
  std::string title;
  bool needs_verification = false;
};

}  // namespace vlm::games_scan

// The specialization must be declared outside vlm::games_scan and before
// json::from_value<LegendaryInstall> is first used, which is why the namespace is closed and
// reopened around it.
template <>
struct vlm::json::Record<vlm::games_scan::LegendaryInstall> {
  using T = vlm::games_scan::LegendaryInstall;
  static constexpr std::string_view name = "LegendaryInstall";
  static constexpr auto fields = std::tuple{field("install_path", &T::install_path), field("title", &T::title),
                                            field("needs_verification", &T::needs_verification)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

namespace vlm::games_scan {
namespace {

using records::DiscoveryKind;
using records::DiscoverySource;

constexpr std::uint32_t kStateFlagsInstalledMask = 5;  // bit 0 (invalid) and bit 2 (fully installed)
constexpr std::uint32_t kStateFlagsInstalled = 4;
constexpr std::string_view kManifestPrefix = "appmanifest_";
constexpr std::string_view kManifestSuffix = ".acf";

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

// The names of a folder in listing order. Missing folder: an Io error of kind "not found".
Result<std::vector<std::string>> list_names(std::string_view folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(folder), ec);
  std::vector<std::string> names;
  // Errors land in `ec` instead of being thrown. A failed increment also ends the loop, and the
  // names collected up to then are dropped in favour of the error.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    // The kind matters to the callers: they pass over a missing folder in silence and warn about
    // other errors.
    const bool missing = ec == std::errc::no_such_file_or_directory;
    return fail(AppError::io("list " + std::string(folder) + ": " + ec.message(), missing ? "not found" : "other"));
  }
  return names;
}

// Adds a library to the work list that scan_steam_library drains. It may be called while that loop
// runs, which is how libraries named by other libraries get their turn.
Status enqueue_steam_library(ScanContext& ctx, std::string_view root) {
  // A path that is not UTF-8 costs a warning only; success is returned so that the remaining roots
  // are still queued.
  if (!util::is_valid_utf8(root)) {
    ctx.push_warning_key(root, "scan.steam_non_unicode");
    return {};
  }
  auto queued = ctx.scratch().execute("INSERT OR IGNORE INTO steam_queue(path) VALUES (?1)", {root});
  if (!queued) return fail(std::move(queued.error()));
  return {};
}

Status read_library_lists(ScanContext& ctx, const std::string& library) {
  // Both places are tried, and a missing or broken list in one does not keep the other from being
  // read. Repeats between them do no harm, since steam_seen filters them later.
  for (const std::string_view relative : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
    const std::string file = games::join_path(library, relative);
    auto text = read_launcher_metadata(file);
    if (!text) {
      if (!games::is_not_found(text.error())) ctx.push_error_warning(file, text.error());
      continue;
    }
    auto listed = parse_library_folders(*text);
    if (!listed) {
      ctx.push_error_warning(file, listed.error());
      continue;
    }
    for (const auto& path : *listed) {
      // A relative path would be resolved against the process's working folder, so it is reported
      // and not queued.
      if (!is_absolute(path)) {
        ctx.push_warning_key(path, "scan.steam_library_not_absolute");
      } else if (auto ok = enqueue_steam_library(ctx, path); !ok) {
        return ok;
      }
    }
  }
  return {};
}

DiscoverySource steam_source(const std::string& manifest_path, const AppManifest& manifest) {
  std::optional<bool> complete;
  // Three outcomes: no flags leave it unknown, and otherwise bit 2 must be set and bit 0 clear.
  // Flags 6 give 6 & 5 = 4, complete; flags 5 give 5 and flags 2 give 0, both incomplete.
  if (manifest.state_flags) complete = (*manifest.state_flags & kStateFlagsInstalledMask) == kStateFlagsInstalled;
  return DiscoverySource{.kind = DiscoveryKind::Steam,
                         .metadata_path = manifest_path,
                         .display_name = manifest.name,
                         .steam_app_id = std::to_string(manifest.app_id),
                         .complete_install = complete};
}

// A macOS app bundle keeps the game in Contents/MacOS; it is the game's folder when an adapter
// finds a distinctive file there.
Result<std::string> steam_game_directory(ScanContext& ctx, const std::string& install, const DiscoverySource& source) {
  auto bundle = games::canonicalize(games::join_path(install, "Contents/MacOS"));
  // Without a usable bundle folder the install folder stands. The bundle path is canonical, so a
  // link that leads out of the install folder is refused here as well.
  if (!bundle || *bundle == install || !games::path_within(install, *bundle) || !std::filesystem::is_directory(*bundle)) {
    return install;
  }
  auto candidate = games::choose_adapter_match(*bundle, ctx.adapters(), std::span(&source, 1));
  if (!candidate) return fail(std::move(candidate.error()));
  for (const auto& match : candidate->matches) {
    // A match without a distinctive file is not enough to prefer the inner folder.
    if (match.distinctive_file_matched) return std::move(*bundle);
  }
  return install;
}

// `common` must be canonical, because resolved install folders are compared with it. An unusable
// manifest costs a warning and the loop goes on to the next name.
Status read_steam_manifests(ScanContext& ctx, const std::string& steamapps, const std::string& common) {
  auto names = list_names(steamapps);
  if (!names) {
    if (!games::is_not_found(names.error())) ctx.push_error_warning(steamapps, names.error());
    return {};
  }
  for (const auto& name : *names) {
    if (ctx.cancelled()) return fail(AppError::cancelled());
    // Each listed name counts, before the name filter, so unrelated files use up the entry limit
    // too. Reaching the limit ends this loop without an error.
    auto counted = ctx.count_scan_entry(steamapps);
    if (!counted) return fail(std::move(counted.error()));
    if (!*counted) break;
    // Prefix and suffix take 12 and 4 bytes, so a name that passes has at least 16 and the length
    // computed below cannot wrap.
    if (!util::is_valid_utf8(name) || name.size() <= 15 || !name.starts_with(kManifestPrefix) ||
        !name.ends_with(kManifestSuffix)) {
      continue;
    }
    const std::string manifest_path = games::join_path(steamapps, name);
    // Cuts out what lies between prefix and suffix: "appmanifest_570.acf" has 19 bytes, and 19 -
    // 12 - 4 leaves the three of "570".
    const std::string_view id_text = std::string_view(name).substr(
        kManifestPrefix.size(), name.size() - kManifestPrefix.size() - kManifestSuffix.size());
    auto app_id = parse_canonical_app_id(id_text);
    if (!app_id) {
      ctx.push_error_warning(manifest_path, app_id.error());
      continue;
    }
    auto manifest = read_app_manifest(manifest_path, *app_id);
    if (!manifest) {
      ctx.push_error_warning(manifest_path, manifest.error());
      continue;
    }
    // Steam's tools are dropped before their folders are looked at, so they cause neither a probe
    // nor a warning about the folder.
    if (std::ranges::find(kSteamToolAppIds, manifest->app_id) != kSteamToolAppIds.end()) continue;

    const std::string joined = games::join_path(common, manifest->install_dir);
    auto install = games::canonicalize(joined);
    // A missing folder is warned about as well, since a manifest claims that the game is there.
    if (!install) {
      ctx.push_error_warning(joined, install.error());
      continue;
    }
    // Tested on the resolved path, so a link inside `common` that points elsewhere counts as an
    // escape. `common` itself is refused too: it holds all the games and is not the folder of one.
    if (*install == common || !games::path_within(common, *install)) {
      ctx.push_warning_key(joined, "scan.steam_install_escape");
      continue;
    }
    const DiscoverySource source = steam_source(manifest_path, *manifest);
    auto game_dir = steam_game_directory(ctx, *install, source);
    if (!game_dir) return fail(std::move(game_dir.error()));
    if (auto ok = probe_launcher_directory(ctx, *game_dir, source); !ok) return ok;
  }
  return {};
}

struct SteamQueueRow {
  std::int64_t id = 0;
  std::string path;
};

}  // namespace

// The last step shared by the launcher scans: a valid folder becomes a probe, an invalid one at
// most a warning. An error is returned only for cancellation or when the probe cannot be added.
Status probe_launcher_directory(ScanContext& ctx, std::string_view directory, const DiscoverySource& source) {
  if (ctx.cancelled()) return fail(AppError::cancelled());
  auto root = games::validate_game_root(directory);
  if (root) {
    auto added = ctx.add_scan_probe(*root, source);
    if (!added) return fail(std::move(added.error()));
    return {};
  }
  if (games::is_not_found(root.error())) {
    // A missing folder is worth a warning when a metadata file named it; without such a file it is
    // passed over.
    if (source.metadata_path) ctx.push_warning_key(directory, "scan.launcher_directory_missing");
  } else {
    ctx.push_error_warning(directory, root.error());
  }
  return {};
}

// Works through a queue instead of recursing: the given roots go in first, and each library may
// add those its lists name. The loop ends when no pending row is left.
Status scan_steam_library(ScanContext& ctx, std::span<const std::string> roots) {
  for (const auto& root : roots) {
    if (auto ok = enqueue_steam_library(ctx, root); !ok) return ok;
  }
  while (true) {
    auto row = ctx.scratch().query_optional("SELECT id,path FROM steam_queue WHERE pending ORDER BY id LIMIT 1", {},
                                            [](const db::Row& r) -> Result<SteamQueueRow> {
                                              auto id = r.get<std::int64_t>(0);
                                              auto path = r.get<std::string>(1);
                                              if (!id) return fail(std::move(id.error()));
                                              if (!path) return fail(std::move(path.error()));
                                              return SteamQueueRow{*id, std::move(*path)};
                                            });
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (ctx.cancelled()) return fail(AppError::cancelled());
    // The row is marked as taken before any work. The `continue` paths below rely on this: a row
    // left pending would be selected again without end.
    if (auto taken = ctx.scratch().execute("UPDATE steam_queue SET pending=0 WHERE id=?1", {(*row)->id}); !taken) {
      return fail(std::move(taken.error()));
    }
    const std::string& given = (*row)->path;
    auto checked = games::validate_game_root(given);
    if (!checked) {
      if (!games::is_not_found(checked.error())) ctx.push_error_warning(given, checked.error());
      continue;
    }
    std::string library = *checked;
    // A library given by its "steamapps" folder is read as the library itself.
    if (games::final_component(library) == "steamapps") library = std::string(games::parent_path(library));
    // steam_seen holds the path after resolving and after "steamapps" is cut off, so "/x/Steam"
    // and "/x/Steam/steamapps" count as one library. The second insert changes no row and the
    // library is skipped, which also ends cycles of libraries that list each other.
    auto fresh = ctx.scratch().execute("INSERT OR IGNORE INTO steam_seen(path) VALUES (?1)", {library});
    if (!fresh) return fail(std::move(fresh.error()));
    if (*fresh == 0) continue;

    // Comes before the checks of "common", so a library without any installed games still leads to
    // the others it lists.
    if (auto ok = read_library_lists(ctx, library); !ok) return ok;

    const std::string steamapps = games::join_path(library, "steamapps");
    const std::string common_path = games::join_path(steamapps, "common");
    auto common = games::validate_game_root(common_path);
    if (!common) {
      if (!games::is_not_found(common.error())) ctx.push_error_warning(common_path, common.error());
      continue;
    }
    // A "common" folder that resolves to a place outside its library is reported, and the
    // library's manifests are not read.
    if (!games::path_within(library, *common)) {
      ctx.push_warning_key(common_path, "scan.steam_common_escape");
      continue;
    }
    if (auto ok = read_steam_manifests(ctx, steamapps, *common); !ok) return ok;
  }
}

namespace {

// Reads each launcher record file once (by its canonical path) and hands its text on. A missing
// file is passed over; one that cannot be read becomes a warning.
template <class ReadFile>
Status read_launcher_record_files(ScanContext& ctx, std::span<const std::string> files, ReadFile read_file) {
  std::set<std::string> seen;
  for (const auto& given : files) {
    if (ctx.cancelled()) return fail(AppError::cancelled());
    auto file = games::canonicalize(given);
    if (!file) {
      if (!games::is_not_found(file.error())) ctx.push_error_warning(given, file.error());
      continue;
    }
    // Keyed by the resolved path, so a file reached both directly and through a link is read once.
    if (!seen.insert(*file).second) continue;
    auto text = read_launcher_metadata(*file);
    if (!text) {
      if (!games::is_not_found(text.error())) ctx.push_error_warning(*file, text.error());
      continue;
    }
    // The callback gets the path as given as well as the resolved one, because resolving links can
    // change the part that tells Heroic's stores apart. An error it returns ends the whole scan,
    // so callbacks turn trouble within a file into warnings.
    if (auto ok = read_file(given, *file, *text); !ok) return ok;
  }
  return {};
}

// Counts one entry of a record file; false once the scan's entry limit is reached.
Result<bool> next_record_entry(ScanContext& ctx, const std::string& file) {
  // Cancellation is an error and ends the scan, whereas the reached limit is a plain false that
  // lets the caller leave its loop normally.
  if (ctx.cancelled()) return fail(AppError::cancelled());
  return ctx.count_scan_entry(file);
}

}  // namespace

Status scan_legendary_installs(ScanContext& ctx, std::span<const std::string> installed_files) {
  return read_launcher_record_files(
      ctx, installed_files, [&](const std::string&, const std::string& file, const std::string& text) -> Status {
        // Entries are first read as raw JSON and converted one by one below, so a malformed entry
        // loses itself and not the whole file.
        auto entries = json::read_record<std::map<std::string, nlohmann::json>>(text);
        if (!entries) {
          ctx.push_error_warning(file, entries.error());
          return {};
        }
        for (const auto& [key, value] : *entries) {
          auto counted = next_record_entry(ctx, file);
          if (!counted) return fail(std::move(counted.error()));
          // Leaves this file's entries only; the scan still returns success.
          if (!*counted) break;
          auto install = json::from_value<LegendaryInstall>(value);
          if (!install) {
            ctx.push_error_warning(file, AppError::json(install.error().display()));
            continue;
          }
          if (!is_absolute(install->install_path)) {
            ctx.push_warning_key(file, "scan.legendary_install_not_absolute");
            continue;
          }
          if (auto title = validate_launcher_display_name(install->title); !title) {
            ctx.push_error_warning(file, title.error());
            continue;
          }
          // The record can show that an install is incomplete but not that it is complete:
          // needs_verification set gives false, otherwise the state stays unknown. The entry's key
          // serves as the launcher's app name.
          const DiscoverySource source{.kind = DiscoveryKind::Epic,
                                       .metadata_path = file,
                                       .display_name = install->title,
                                       .complete_install = install->needs_verification ? std::optional<bool>(false)
                                                                                       : std::nullopt,
                                       .launcher_app_name = key};
          if (auto ok = probe_launcher_directory(ctx, install->install_path, source); !ok) return ok;
        }
        return {};
      });
}

Status scan_heroic_store_installs(ScanContext& ctx, std::span<const std::string> store_files) {
  return read_launcher_record_files(
      ctx, store_files, [&](const std::string& given, const std::string& file, const std::string& text) -> Status {
        // The store is known by where the file lies below Heroic's folder, as it was named.
        const auto store = heroic_store_of(given);
        // A path that belongs to no known store is passed over without a warning.
        if (!store) return {};
        auto entries = read_heroic_store_installs(*store, text);
        if (!entries) {
          ctx.push_error_warning(file, entries.error());
          return {};
        }
        for (const auto& install : *entries) {
          auto counted = next_record_entry(ctx, file);
          if (!counted) return fail(std::move(counted.error()));
          if (!*counted) break;
          // Each element carries its own success or error, so a bad entry is reported and the next
          // one is still tried.
          if (!install) {
            ctx.push_error_warning(file, install.error());
            continue;
          }
          if (!is_absolute(install->install_path)) {
            ctx.push_warning_key(file, "scan.heroic_install_not_absolute");
            continue;
          }
          // The store files hold no title: the folder's own name stands for the game.
          const DiscoverySource source{
              .kind = DiscoveryKind::Epic, .metadata_path = file, .launcher_app_name = install->app_name};
          if (auto ok = probe_launcher_directory(ctx, install->install_path, source); !ok) return ok;
        }
        return {};
      });
}

Status scan_epic_manifests(ScanContext& ctx, std::span<const std::string> manifest_dirs) {
  std::set<std::string> seen;
  for (const auto& given : manifest_dirs) {
    if (ctx.cancelled()) return fail(AppError::cancelled());
    auto folder = games::validate_game_root(given);
    if (!folder) {
      if (!games::is_not_found(folder.error())) ctx.push_error_warning(given, folder.error());
      continue;
    }
    // Keyed by the validated folder, so different spellings of one folder are listed once.
    if (!seen.insert(*folder).second) continue;
    auto names = list_names(*folder);
    if (!names) {
      if (!games::is_not_found(names.error())) ctx.push_error_warning(*folder, names.error());
      continue;
    }
    for (const auto& name : *names) {
      if (ctx.cancelled()) return fail(AppError::cancelled());
      // Counted before the extension test, so files of other kinds also use up the entry limit.
      auto counted = ctx.count_scan_entry(*folder);
      if (!counted) return fail(std::move(counted.error()));
      if (!*counted) break;
      // The comparison is exact: "a.ITEM" is passed over.
      if (std::filesystem::path(name).extension() != ".item") continue;
      const std::string manifest_path = games::join_path(*folder, name);
      auto text = read_launcher_metadata(manifest_path);
      // No exception is made for a missing file here: the name was just listed, so its absence is
      // reported.
      if (!text) {
        ctx.push_error_warning(manifest_path, text.error());
        continue;
      }
      auto manifest = records::read_epic_manifest(*text);
      if (!manifest) {
        ctx.push_error_warning(manifest_path, manifest.error());
        continue;
      }
      if (auto title = validate_launcher_display_name(manifest->display_name); !title) {
        ctx.push_error_warning(manifest_path, title.error());
        continue;
      }
      if (!is_absolute(manifest->install_location)) {
        ctx.push_warning_key(manifest_path, "scan.epic_install_not_absolute");
        continue;
      }
      // Unlike the Legendary records, these yield a definite answer: true when both flags are
      // clear, false when either is set.
      const DiscoverySource source{.kind = DiscoveryKind::Epic,
                                   .metadata_path = manifest_path,
                                   .display_name = manifest->display_name,
                                   .complete_install = !(manifest->is_incomplete_install || manifest->needs_validation)};
      if (auto ok = probe_launcher_directory(ctx, manifest->install_location, source); !ok) return ok;
    }
  }
  return {};
}

}  // namespace vlm::games_scan
