#include "games/scan/folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"
#include "games/registry/game_root.hpp"
#include "games/scan/launcher_files.hpp"

namespace vlm::games_scan {
namespace {

using games::final_component;
using games::parent_path;

constexpr std::uint64_t kMaxQueuedBudget = std::numeric_limits<std::int64_t>::max();
// Folders that hold no game of their own: version control, store bookkeeping, Steam Workshop
// content, Proton's Wine prefixes, unfinished downloads and script packages.
constexpr std::array<std::string_view, 6> kNeverDescended = {".git",       ".egstore",    "workshop",
                                                             "compatdata", "downloading", "node_modules"};
constexpr std::array<std::string_view, 8> kInstallerPrefixes = {"setup",   "install",  "unins",       "vc_redist",
                                                                "dxsetup", "crashpad", "crashreport", "unitycrash"};

enum class WalkKind { User, Epic };

std::int64_t budget_of(std::optional<std::uint64_t> depth, std::uint64_t fallback) {
  return static_cast<std::int64_t>(std::min(depth.value_or(fallback), kMaxQueuedBudget));
}

Status queue_root(ScanContext& ctx, std::string_view root, std::int64_t remaining) {
  auto queued = ctx.execute(
      "INSERT INTO queue(path, level, remaining) VALUES (?1, 0, ?2) "
      "ON CONFLICT(path) DO UPDATE SET remaining=max(remaining, excluded.remaining)",
      {root, remaining});
  if (!queued) return fail(std::move(queued.error()));
  return {};
}

// The check of a queued directory. A path in canonical form that leads to a directory through no
// link is its own canonical form, which one system call proves; anything else (a link, a missing
// folder, a kernel without that call) takes the full resolution, which also names the failure.
Result<std::string> check_queued_directory(const std::string& path) {
  if (util::is_valid_utf8(path) && paths::is_link_free_canonical_directory(path)) return path;
  return games::validate_game_root(path);
}

bool is_regular_entry(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Lists one directory into the children table; a directory that cannot be opened counts as
// empty. Returns the hint it found.
Result<bool> list_directory(ScanContext& ctx, const std::string& directory) {
  bool hint = false;
  auto record = [&]() -> Result<bool> {
    auto stored = ctx.execute("INSERT INTO listings(root,hint) VALUES (?1,?2)", {directory, hint});
    if (!stored) return fail(std::move(stored.error()));
    return hint;
  };
  auto identity = safe_fs::stat_path(directory);
  if (!identity || !*identity) {
    ctx.push_error_warning(directory, identity ? AppError::invalid("扫描目录不存在") : identity.error());
    return record();
  }
  auto listing = safe_fs::open_verified_dir_listing(directory, **identity);
  if (!listing) {
    ctx.push_error_warning(directory, listing.error());
    return record();
  }
  while (true) {
    auto entry = safe_fs::read_dir_batch(listing->reader);
    if (entry && !*entry) break;
    auto counted = ctx.count_scan_entry(directory);
    if (!counted) return fail(std::move(counted.error()));
    if (!*counted) break;
    if (!entry) {
      ctx.push_error_warning(directory, entry.error());
      continue;
    }
    const safe_fs::DirEntry& item = **entry;
    if (is_game_hint_entry(directory, item.name, item.is_dir)) {
      if (item.is_dir) {
        hint = true;
      } else {
        hint = hint || is_regular_entry(listing->reader.fd(), item.name);
        continue;
      }
    }
    if (!item.is_dir || std::ranges::find(kNeverDescended, item.name) != kNeverDescended.end()) continue;
    const std::string child = games::join_path(directory, item.name);
    if (!util::is_valid_utf8(child)) continue;
    auto stored = ctx.execute("INSERT OR IGNORE INTO children(root,path) VALUES (?1,?2)", {directory, child});
    if (!stored) return fail(std::move(stored.error()));
  }
  return record();
}

struct QueueRow {
  std::int64_t id = 0;
  std::string path;
  std::int64_t level = 0;
  std::int64_t remaining = 0;
};

Status run_walk(ScanContext& ctx, WalkKind kind) {
  const records::DiscoverySource source{.kind = kind == WalkKind::User ? records::DiscoveryKind::User
                                                                       : records::DiscoveryKind::Epic};
  while (true) {
    auto row = ctx.query_optional("SELECT id,path,level,remaining FROM queue WHERE pending=1 ORDER BY id LIMIT 1", {},
                                  [](const db::Row& r) -> Result<QueueRow> {
                                    QueueRow out;
                                    auto id = r.get<std::int64_t>(0);
                                    auto path = r.get<std::string>(1);
                                    auto level = r.get<std::int64_t>(2);
                                    auto remaining = r.get<std::int64_t>(3);
                                    if (!id || !path || !level || !remaining)
                                      return fail(AppError::db("queue row unreadable"));
                                    return QueueRow{*id, std::move(*path), *level, *remaining};
                                  });
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (ctx.cancelled()) return fail(AppError::cancelled());
    const QueueRow& item = **row;
    if (auto taken = ctx.execute("UPDATE queue SET pending=0 WHERE id=?1", {item.id}); !taken) {
      return fail(std::move(taken.error()));
    }

    auto canonical = check_queued_directory(item.path);
    if (!canonical) {
      ctx.push_error_warning(item.path, canonical.error());
      continue;
    }
    if (*canonical != item.path) {
      ctx.push_warning_key(item.path, "scan.directory_replaced");
      continue;
    }
    auto tool_dir = is_steam_non_game_dir(ctx, item.path);
    if (!tool_dir) return fail(std::move(tool_dir.error()));
    if (*tool_dir) continue;
    auto probed = ctx.add_scan_probe(item.path, source);
    if (!probed) return fail(std::move(probed.error()));
    if (!*probed) continue;

    const bool list = kind == WalkKind::User ? (item.level < 2 || item.remaining > 0) : item.remaining > 0;
    if (!list) continue;
    auto known = ctx.query_optional("SELECT hint FROM listings WHERE root=?1", {item.path},
                                    [](const db::Row& r) { return r.get<bool>(0); });
    if (!known) return fail(std::move(known.error()));
    bool hint = false;
    if (*known) {
      hint = **known;
    } else {
      auto listed = list_directory(ctx, item.path);
      if (!listed) return fail(std::move(listed.error()));
      hint = *listed;
    }
    if (kind == WalkKind::User && item.level <= 1 && hint) {
      if (auto marked = ctx.execute("UPDATE probes SET hint=1 WHERE root=?1", {item.path}); !marked) {
        return fail(std::move(marked.error()));
      }
    }
    if (item.remaining > 0) {
      // A child reached again with a larger budget is walked again with it, at its first level.
      auto queued = ctx.execute(
          "INSERT INTO queue(path, level, remaining) SELECT path, ?2, ?3 FROM children WHERE root=?1 ORDER BY rowid "
          "ON CONFLICT(path) DO UPDATE SET remaining=excluded.remaining, pending=1 "
          "WHERE queue.remaining < excluded.remaining",
          {item.path, item.level + 1, item.remaining - 1});
      if (!queued) return fail(std::move(queued.error()));
    }
  }
}

Status queue_roots(ScanContext& ctx, WalkKind kind, std::span<const std::string> roots, std::int64_t budget) {
  for (const auto& root : roots) {
    if (ctx.cancelled()) return fail(AppError::cancelled());
    auto canonical = games::validate_game_root(root);
    if (canonical) {
      if (auto ok = queue_root(ctx, *canonical, budget); !ok) return ok;
    } else if (games::is_not_found(canonical.error())) {
      if (kind == WalkKind::User) ctx.push_warning_key(root, "scan.selected_directory_missing");
    } else {
      ctx.push_error_warning(root, canonical.error());
    }
  }
  return {};
}

Status clear_queue(ScanContext& ctx) {
  auto cleared = ctx.scratch().execute("DELETE FROM queue");
  if (!cleared) return fail(std::move(cleared.error()));
  return {};
}

}  // namespace

Status walk_user_roots(ScanContext& ctx, std::span<const std::string> roots) {
  if (auto ok = clear_queue(ctx); !ok) return ok;
  const auto budget = budget_of(ctx.options().max_depth, kMaxQueuedBudget);
  if (auto ok = queue_roots(ctx, WalkKind::User, roots, budget); !ok) return ok;
  return run_walk(ctx, WalkKind::User);
}

Status walk_epic_roots(ScanContext& ctx, std::span<const std::string> option_roots,
                       std::span<const std::string> discovered_roots) {
  if (auto ok = clear_queue(ctx); !ok) return ok;
  const auto& depth = ctx.options().max_depth;
  if (auto ok = queue_roots(ctx, WalkKind::Epic, option_roots, budget_of(depth, kMaxQueuedBudget)); !ok) return ok;
  if (auto ok = queue_roots(ctx, WalkKind::Epic, discovered_roots, budget_of(depth, kDiscoveredEpicDepth)); !ok) {
    return ok;
  }
  return run_walk(ctx, WalkKind::Epic);
}

bool is_game_hint_entry(std::string_view listed_directory, std::string_view name, bool is_directory) {
  const std::string lower = util::ascii_lowercase(name);
  if (is_directory) {
    if (lower == ".egstore") return true;
    const std::string listed = util::ascii_lowercase(final_component(listed_directory));
    return lower == "contents" && listed.size() > 4 && listed.ends_with(".app");
  }
  const std::string_view n = lower;
  if (n.size() < 4) return false;
  if (n == "project.godot" || n == "unityplayer.so" || n == "unityplayer.dll" || n == "steam_appid.txt") return true;
  if (n.size() >= 8 && n.starts_with("goggame-") && n.ends_with(".info")) return true;
  if (n.size() >= 7 && n.ends_with(".x86_64")) return true;
  if (!n.ends_with(".exe")) return false;
  return std::ranges::none_of(kInstallerPrefixes, [&](std::string_view prefix) { return n.starts_with(prefix); });
}

Result<bool> is_steam_non_game_dir(ScanContext& ctx, std::string_view directory) {
  const std::string_view common = parent_path(directory);
  const std::string_view steamapps = parent_path(common);
  if (common.empty() || steamapps.empty() || !util::equal_ignoring_ascii_case(final_component(common), "common") ||
      !util::equal_ignoring_ascii_case(final_component(steamapps), "steamapps")) {
    return false;
  }
  auto stored = ctx.query_optional("SELECT roots FROM steam_non_game_dirs WHERE common = ?1", {common},
                                   [](const db::Row& r) { return r.get<std::string>(0); });
  if (!stored) return fail(std::move(stored.error()));
  std::vector<std::string> roots;
  if (*stored) {
    try {
      roots = nlohmann::json::parse(**stored).get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
      return fail(AppError::json(e.what()));
    }
  } else {
    for (const std::uint32_t app_id : kSteamToolAppIds) {
      if (auto found = locate_steam_app_install(steamapps, common, app_id)) roots.push_back(std::move(*found));
    }
    auto saved = ctx.execute("INSERT INTO steam_non_game_dirs(common, roots) VALUES (?1, ?2)",
                             {common, nlohmann::json(roots).dump()});
    if (!saved) return fail(std::move(saved.error()));
  }
  struct stat here {};
  const bool here_known = ::stat(std::string(directory).c_str(), &here) == 0;
  return std::ranges::any_of(roots, [&](const std::string& root) {
    if (root == directory) return true;
    struct stat there {};
    return here_known && ::stat(root.c_str(), &there) == 0 && there.st_dev == here.st_dev && there.st_ino == here.st_ino;
  });
}

}  // namespace vlm::games_scan
