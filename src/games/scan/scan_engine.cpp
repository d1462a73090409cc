/*
 * Runs a game scan from the check of its options to its last page. run_game_scan first lets the
 * launcher phases, the folder walks and the common roots collect folders as probes in a scratch
 * database, then candidate_phase weighs each probe and hands over sorted pages through the worker.
 * Collecting has to be finished before weighing starts, because the probe list is read once. All
 * phases share one ScanContext, so an earlier phase can use up the budget of a later one.
 * run_scan_games_page wraps the scan in a page task, and scan_games answers with a page as JSON.
 */
#include "games/scan/scan_engine.hpp"

#include <algorithm>
#include <compare>

#include "core/json/record.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/game_root.hpp"
#include "games/registry/identify.hpp"
#include "games/scan/folder_walk.hpp"
#include "games/scan/launcher_roots.hpp"
#include "games/scan/launchers.hpp"
#include "games/scan/scan_context.hpp"

namespace vlm::games_scan {
namespace {

constexpr std::string_view kDesktopOwnerKey = "desktop";

Status check_options(const ScanOptions& options) {
  // An absent limit compares unequal to 0 and passes, meaning no limit; only an explicit 0 is
  // refused. max_depth is not checked here, so 0 is accepted for it.
  if (options.max_directories == 0u || options.max_entries == 0u) {
    return fail(AppError::invalid(std::string(kNonPositiveLimitText)));
  }
  for (const auto* list : {&options.user_roots, &options.steam_roots, &options.epic_roots, &options.epic_manifest_dirs,
                           &options.legendary_installed_files}) {
    for (const auto& path : *list) {
      // An empty string has no leading slash either and is refused with the same text.
      if (!path.starts_with('/')) return fail(AppError::invalid(std::string(kRelativeScanPathText)));
    }
  }
  return {};
}

// The caller's paths come before the discovered ones, and duplicates are kept.
std::vector<std::string> concat(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out = first;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Highest confidence first, and equal confidences by ascending path, so /b and /a with the same
// value come out as /a, /b. The arguments of strong_order are swapped to get the descending order.
// Only one page is sorted at a time: pages follow the root order of the probes, so a later page
// can hold a higher confidence than an earlier one.
void sort_scan_candidates(std::vector<games::GameCandidate>& candidates) {
  std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) {
    const auto order = std::strong_order(b.confidence, a.confidence);
    if (order != 0) return order < 0;
    return a.root_path < b.root_path;
  });
}

struct Probe {
  std::string root;
  // Keeps a folder in the results, with a warning, when no adapter matches it.
  bool hint = false;
};

Result<std::vector<records::DiscoverySource>> read_sources(db::Connection& scratch, const std::string& root) {
  // The limit is one more than kMaxSourcesPerCandidate, so the caller can tell exactly 256 sources
  // from too many. Ordering by rowid keeps those recorded first when the list is cut.
  auto texts = scratch.query_all("SELECT source FROM sources WHERE root=?1 ORDER BY rowid LIMIT 257", {root},
                                 [](const db::Row& r) { return r.get<std::string>(0); });
  if (!texts) return fail(std::move(texts.error()));
  std::vector<records::DiscoverySource> sources;
  for (const auto& text : *texts) {
    auto source = records::read_discovery_source(text);
    if (!source) return fail(std::move(source.error()));
    sources.push_back(std::move(*source));
  }
  return sources;
}

// Weighs every probe in root order and hands the candidates over in pages.
Result<ScanResult> candidate_phase(ScanContext& ctx, const db::ManagerDb& db, page_tasks::PageWorker<ScanResult>& worker) {
  // The probes are read one by one while pages are handed over; the statement stays open on the
  // scan's own connection, which nothing else writes meanwhile.
  auto statement = ctx.scratch().prepare("SELECT root,hint FROM probes ORDER BY root");
  if (!statement) return fail(std::move(statement.error()));
  // All probes are copied into memory before the first is weighed, so the loop below does not step
  // this statement while it queries sources or waits for a page to be taken.
  std::vector<Probe> probes;
  auto read = statement->for_each({}, [&](const db::Row& r) -> Status {
    auto root = r.get<std::string>(0);
    auto hint = r.get<bool>(1);
    if (!root) return fail(std::move(root.error()));
    if (!hint) return fail(std::move(hint.error()));
    probes.push_back(Probe{std::move(*root), *hint});
    return {};
  });
  if (!read) return fail(std::move(read.error()));

  for (const Probe& probe : probes) {
    if (ctx.cancelled()) return fail(AppError::cancelled());
    auto checked = games::canonical_game_root(probe.root);
    // A folder that fails the check, or whose canonical path is no longer the recorded one, is
    // left out without a warning.
    if (!checked || *checked != probe.root) continue;
    // A folder the program cannot manage is listed with the reason, and cannot be added.
    const auto manageable = safe_fs::check_folder_manageable(probe.root);
    auto sources = read_sources(ctx.scratch(), probe.root);
    if (!sources) return fail(std::move(sources.error()));
    const bool too_many_sources = sources->size() > kMaxSourcesPerCandidate;
    // Cut before matching, so the adapters are weighed against at most 256 sources.
    if (too_many_sources) sources->resize(kMaxSourcesPerCandidate);

    auto candidate = games::choose_adapter_match(probe.root, ctx.adapters(), *sources);
    if (!candidate) return fail(std::move(candidate.error()));
    {
      // The block keeps the lock to this one lookup; it must not still be held when
      // emit_page_and_wait blocks further down.
      auto locked = db.lock();
      if (auto ok = games::lookup_game_name_by_root(locked.conn(), probe.root, *candidate); !ok) return fail(ok.error());
    }
    const bool from_launcher_file = std::ranges::any_of(candidate->sources,
                                                        [](const auto& s) { return s.metadata_path.has_value(); });
    // Without a match, a folder stays if a launcher file names it, if it is hinted (then with a
    // warning), or if a user walk found it and it is already a registered game. A common root with
    // neither match nor hint is therefore dropped.
    if (candidate->matches.empty() && !from_launcher_file) {
      if (probe.hint) {
        games::push_candidate_warning(*candidate, localize_native_message_key("scan.no_adapter_match"));
      } else {
        const bool walked_by_user = std::ranges::any_of(
            candidate->sources, [](const auto& s) { return s.kind == records::DiscoveryKind::User; });
        if (!(walked_by_user && candidate->registered_game_id)) continue;
      }
    }
    if (too_many_sources) games::push_candidate_warning(*candidate, localize_native_message_key("scan.source_limit"));
    if (!manageable) {
      games::push_candidate_warning(*candidate, localize_native_message(std::string(games::kRootUnmanageableKey),
                                                                        {{"detail", manageable.error().text()}}));
    }

    const std::size_t size = json::write(*candidate).size();
    auto& page = ctx.candidates();
    // A page closes at 64 candidates or when the next one would take it past 524288 bytes of JSON:
    // with 500000 bytes held, one of 30000 starts a new page. The test for an empty page lets a
    // single oversized candidate through on its own instead of sending out an empty page first.
    if (!page.empty() && (page.size() >= kMaxCandidatesPerPage || ctx.page_bytes() + size > kMaxPageCandidateBytes)) {
      sort_scan_candidates(page);
      if (auto ok = worker.emit_page_and_wait(ctx.take_page()); !ok) return fail(ok.error());
    }
    ctx.candidates().push_back(std::move(*candidate));
    ctx.page_bytes() += size;
  }
  // The last page is returned, not emitted, and may hold no candidates; it still carries the
  // remaining warnings and the final counts.
  sort_scan_candidates(ctx.candidates());
  return ctx.take_page();
}

}  // namespace

Result<ScanResult> run_game_scan(const db::ManagerDb& db, const ScanOptions& options,
                                 page_tasks::PageWorker<ScanResult>& worker) {
  if (auto ok = check_options(options); !ok) return fail(ok.error());
  // The lambda ends the lock's scope as soon as the adapters are read, so the long collecting
  // phases run without it.
  auto adapters = [&] {
    auto locked = db.lock();
    return games::list_enabled_adapters(locked.conn());
  }();
  if (!adapters) return fail(std::move(adapters.error()));
  // With include_common_roots off, every discovered list is empty and just the paths in the
  // options are scanned.
  const LauncherRoots found = options.include_common_roots ? discover_launcher_roots() : LauncherRoots{};

  // Folder, connection and context are declared in this order so that they go in reverse: first
  // the cached statements, then the connection, and the folder with the database file last.
  auto folder = ScratchFolder::create();
  if (!folder) return fail(std::move(folder.error()));
  auto scratch = open_scan_database(*folder);
  if (!scratch) return fail(std::move(scratch.error()));
  ScanContext ctx(*scratch, options, *adapters, worker.token());

  if (auto ok = scan_steam_library(ctx, concat(options.steam_roots, found.steam_roots)); !ok) return fail(ok.error());
  if (auto ok = scan_epic_manifests(ctx, concat(options.epic_manifest_dirs, found.epic_manifest_dirs)); !ok) {
    return fail(ok.error());
  }
  if (auto ok = scan_legendary_installs(ctx, concat(options.legendary_installed_files, found.legendary_installed_files));
      !ok) {
    return fail(ok.error());
  }
  // The options have no list for these files, so this phase has work only when discovery ran.
  if (auto ok = scan_heroic_store_installs(ctx, found.heroic_store_files); !ok) return fail(ok.error());
  if (auto ok = walk_user_roots(ctx, options.user_roots); !ok) return fail(ok.error());
  if (auto ok = walk_epic_roots(ctx, options.epic_roots, found.epic_roots); !ok) return fail(ok.error());
  for (const auto& root : found.common_roots) {
    // This source names no launcher file, so a common root that does not exist on this machine
    // causes no warning.
    if (auto ok = probe_launcher_directory(ctx, root, records::DiscoverySource{.kind = records::DiscoveryKind::Common});
        !ok) {
      return fail(ok.error());
    }
  }
  return candidate_phase(ctx, db, worker);
}

Result<ScanResult> run_scan_games_page(const db::ManagerDb& db, const ScanOptions& options, std::string_view owner_key,
                                       std::stop_token token) {
  // Process-wide and never destroyed, like the workers that outlive their readers.
  static auto* registry = new page_tasks::PageTaskRegistry<ScanResult>();
  // The job holds its own handle of the database and its own copy of the options.
  page_tasks::PageJob<ScanResult> job = [db, options](page_tasks::PageWorker<ScanResult>& worker) {
    return run_game_scan(db, options, worker);
  };
  return page_tasks::run_paged_task(*registry, db, owner_key, options.page, std::move(token), std::move(job));
}

Result<std::string> scan_games(const db::ManagerDb& db, const ScanOptions& options) {
  // The stop_source is a temporary and gone after this statement, so nobody can request a stop
  // through this token. A desktop scan is cancelled through the page request in its options.
  auto page = run_scan_games_page(db, options, kDesktopOwnerKey, std::stop_source().get_token());
  if (!page) return fail(std::move(page.error()));
  return scan_result_json(*page);
}

}  // namespace vlm::games_scan
