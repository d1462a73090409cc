/*
 * Reads a game's declared load-order and log files in pages and turns the pages into replies.
 * `diagnose_game_blocking` does the reading for both entry points: it walks the declared paths,
 * skips repeats through the scratch table, feeds a `PageWriter`, sends full pages out through
 * `send` and returns the last one. `read_logs_page` uses it in plain mode. `diagnose_game_page`
 * uses it in diagnose mode, summarizes the pages, then runs the mods folder check and after it the
 * layout check, which builds on the page left by the first. Both run as jobs on a paged-task
 * registry keyed by owner and game.
 */
#include "mods/diagnostics_pages/diagnosis_run.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"
#include "games/scan/scan_context.hpp"
#include "mods/diagnostics/log_lines.hpp"
#include "mods/diagnostics/log_reader.hpp"
#include "mods/diagnostics/summary.hpp"
#include "mods/diagnostics_bethesda/plugin_list.hpp"
#include "mods/diagnostics_bg3/mod_settings_check.hpp"
#include "mods/diagnostics_fabric/fabric_log.hpp"
#include "mods/diagnostics_fabric_disk/mods_folder.hpp"
#include "mods/diagnostics_pages/game_file_scope.hpp"
#include "mods/diagnostics_pages/layout_check.hpp"
#include "storage/db/connection.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::diagnostics {
namespace fs = std::filesystem;

namespace {

// The database goes away with its folder, so syncing and the rollback journal are switched off.
// `BEGIN` leaves one transaction open for the whole run, so the inserts don't commit one by one.
// The primary key is what lets `INSERT OR IGNORE` report 0 rows for a path already read.
constexpr std::string_view kScratchSetup =
    "PRAGMA cache_size=-1024; PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; "
    "CREATE TABLE seen(path TEXT PRIMARY KEY); BEGIN;";

// Every fresh page starts from here, so each one names its game and adapter by itself. The
// limitations depend on whether the adapter version stored with the game differs from that of the
// loaded adapter.
LogReport page_skeleton(const GameFileScope& scope) {
  LogReport page;
  page.game_id = scope.game.id;
  page.adapter_slug = scope.adapter.slug;
  page.adapter_version = scope.adapter.version;
  page.limitations = report_limitations(scope.game.adapter_version != scope.adapter.version);
  return page;
}

// A declared log folder opened for listing: a managed root of its own (present, a directory,
// no link, canonical), found again by identity, and listed from the handle that was checked.
Result<safe_fs::VerifiedListing> open_log_folder(const fs::path& path) {
  if (auto ok = safe_fs::verify_managed_root(path.native()); !ok) return fail(std::move(ok.error()));
  auto identity = safe_fs::stat_path(path.native());
  if (!identity) return fail(std::move(identity.error()));
  // An empty identity means nothing was found at the path, for instance because it was removed
  // after the check above. Without an identity the opened handle could not be matched to the
  // checked folder.
  if (!*identity) return fail(AppError::denied("无法验证日志目录"));
  return safe_fs::open_verified_dir_listing(path.native(), **identity);
}

// The run on the worker: every declared file in order, full pages through `send`.
Result<LogReport> diagnose_game_blocking(const db::ManagerDb& db, const GameFileScope& scope, const ReadOptions& options,
                                         ReadMode mode, std::stop_token stop, const std::function<Status(LogReport)>& send) {
  // Options are checked before the scratch folder exists, so a refused request leaves nothing to
  // remove.
  if (auto ok = check_read_options(options); !ok) return fail(std::move(ok.error()));
  const ReadLimits limits = effective_limits(options, mode);

  // The scratch folder (mkdtemp, 0700) goes with everything in it on every way out.
  auto folder = games_scan::ScratchFolder::create();
  if (!folder) return fail(std::move(folder.error()));
  // Declared after `folder` and therefore destroyed before it: the connection closes first, then
  // the folder is removed. Keep this order.
  auto scratch = db::Connection::open(fs::path(folder->path()) / kScratchDbName);
  if (!scratch) return fail(std::move(scratch.error()));
  if (auto ok = scratch->execute_batch(kScratchSetup); !ok) return fail(std::move(ok.error()));

  PageWriter writer(
      scope.scope_roots, limits, [&] { return page_skeleton(scope); },
      [&](LogReport full) -> Status {
        // The scope is loaded again and compared before each full page leaves. A changed root or
        // adapter ends the run here with that error, and the page is not sent.
        if (auto ok = verify_diagnostic_scope(db, scope); !ok) return ok;
        return send(std::move(full));
      },
      stop);

  // Lives outside `walk`, so entries add up across all listed folders instead of starting from
  // zero in each one.
  std::uint64_t directory_entries = 0;
  // Reads one file, choosing by mode, kind and adapter which check reads along. An empty status
  // also covers files passed over, so the walk goes on; an error ends the whole run.
  const auto read_file = [&](const fs::path& path, FileKind kind) -> Status {
    if (!util::is_valid_utf8(path.native())) return {};
    // The path is noted before reading, so a file that is declared directly and also found in a
    // listed folder is read once. Load-order paths are walked first, so a file declared as both is
    // read as a load order. The comparison is on exact text: two spellings of one path count as
    // two files.
    auto inserted = scratch->execute("INSERT OR IGNORE INTO seen(path) VALUES(?1)", {path.string()});
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) return {};
    std::optional<LegacyLogEncoding> legacy;
    // A Bethesda plugin list gets Windows-1252 as its legacy encoding in both modes, whatever the
    // caller chose. The caller's choice applies to logs, and other load-order files get none.
    if (kind == FileKind::LoadOrder && scope.adapter.load_order.kind == records::LoadOrderKind::BethesdaPlugins) {
      legacy = LegacyLogEncoding::Windows1252;
    } else if (kind == FileKind::Log) {
      legacy = options.legacy_log_encoding;
    }
    if (mode == ReadMode::Diagnose && kind == FileKind::LoadOrder &&
        scope.adapter.load_order.kind == records::LoadOrderKind::BethesdaPlugins) {
      // The plugin list reads along: its lines fill the scratch table, then the plugins are checked.
      auto plugins = PluginsScratch::open();
      // Failing to open the plugin table is recorded against this file, and the status of that
      // recording decides whether the run continues.
      if (!plugins) return writer.record_file_error(path, kind, plugins.error());
      ReadAlong along;
      along.line = [&](const LineRecord& line) { return plugins->insert_row(line); };
      along.finish = [&](const ReadAlong::Flush& flush) {
        // The table is moved out here, so `finish` may run once and no line may be inserted after
        // it. The callbacks hold references to locals of this block, which is why the read has to
        // complete before the block returns.
        return bethesda_load_order(
            std::move(*plugins), scope.scope_roots, [&] { return resolve_install_root_dir(scope, "data"); },
            record_path_text(path), stop, flush);
      };
      return writer.read_game_logs(path, kind, legacy, &along);
    }
    if (mode == ReadMode::Diagnose && kind == FileKind::LoadOrder &&
        scope.adapter.load_order.kind == records::LoadOrderKind::Bg3ModSettings) {
      // The mod settings are checked as a whole once read; at most 1 MiB of text is kept.
      std::string text;
      bool too_large = false;
      ReadAlong along;
      along.text = [&](std::string_view chunk) {
        if (too_large) return;
        // The size is tested before appending, so `text` never exceeds the limit. With 1,048,000
        // bytes held, a chunk of 1,000 would make 1,049,000, over the 1,048,576 of 1 MiB: the flag
        // is set and later chunks are ignored.
        if (text.size() + chunk.size() > kMaxModSettingsBytes) {
          too_large = true;
          // Swapping with an empty temporary releases the buffer at once, whereas `clear()` would
          // normally keep its capacity for the rest of the read.
          std::string().swap(text);
          return;
        }
        text.append(chunk);
      };
      along.finish_part = [&](FileRecord& part, const std::function<Status()>& continue_file) -> Status {
        // This has to come before the check of `text`, which was emptied when the limit was passed
        // and would be judged as an empty file.
        if (too_large) {
          part.bg3 = Bg3CheckResult{std::string(kModSettingsTooLargeText), {}};
          return {};
        }
        Bg3CheckResult checked = check_bg3_modsettings(text);
        // A refusal is stored whole in the current part and ends the work; no batches follow.
        if (checked.refusal) {
          part.bg3 = std::move(checked);
          return {};
        }
        // The findings in batches, each further batch in a new part of the file.
        const std::size_t batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(options.max_evidence, 1, 128));
        // With `max_evidence` 50 and 120 findings the parts hold findings 0-49, 50-99 and 100-119,
        // and `continue_file` runs before the second and third. The lower clamp of 1 keeps `next`
        // moving when the option is 0. The body runs at least once, so a file without findings
        // still gets an empty result that shows it was checked.
        std::size_t next = 0;
        do {
          if (next > 0) {
            if (auto ok = continue_file(); !ok) return ok;
          }
          const std::size_t end = std::min(checked.findings.size(), next + batch);
          part.bg3 = Bg3CheckResult{std::nullopt,
                                    {checked.findings.begin() + static_cast<std::ptrdiff_t>(next),
                                     checked.findings.begin() + static_cast<std::ptrdiff_t>(end)}};
          next = end;
        } while (next < checked.findings.size());
        return {};
      };
      return writer.read_game_logs(path, kind, legacy, &along);
    }
    // The path must equal this one exactly. Other Minecraft logs, such as older ones in the same
    // folder, take the plain read at the end.
    if (mode == ReadMode::Diagnose && kind == FileKind::Log && scope.adapter.slug == "minecraft-java" &&
        path == scope.game_root / "logs" / "latest.log") {
      // The Fabric loader's report reads along with its log.
      FabricLineCollector collector;
      ReadAlong along;
      along.line = [&](const LineRecord& line) -> Status {
        collect_fabric_line(collector, line);
        return {};
      };
      along.finish_part = [&](FileRecord& part, const std::function<Status()>&) -> Status {
        // Parsing waits until the file's lines have passed through the collector, because the
        // report is built from what it retained. The collector is local, so nothing carries over
        // from one file to another.
        part.fabric = parse_fabric_log(collector.retained, part);
        return {};
      };
      return writer.read_game_logs(path, kind, legacy, &along);
    }
    return writer.read_game_logs(path, kind, legacy);
  };

  // Handles the entries of one kind in declared order. A path that can't be resolved or listed is
  // recorded as a read issue and the walk moves on; cancellation and errors from `read_file` or
  // the page hand-over end it. Entries for other platforms are skipped without a record.
  const auto walk = [&](const std::vector<records::AdapterPath>& entries, FileKind kind) -> Status {
    for (const auto& entry : entries) {
      if (std::ranges::find(entry.platforms, scope.platform) == entry.platforms.end()) continue;
      if (util::job_stopping(stop)) return fail(AppError::cancelled());
      auto path = resolve_declared_path(scope, entry);
      if (!path) {
        writer.record_read_issue(entry.root, entry.path, path.error().display());
        continue;
      }
      // With an error code the test gives false instead of throwing, so a missing path falls
      // through to `read_file`. So does a directory declared as a load order.
      std::error_code ec;
      if (kind == FileKind::Log && fs::is_directory(*path, ec)) {
        // A log folder: its own text files, never its subfolders.
        if (auto ok = resolve_diagnostic_path(scope.scope_roots, *path); !ok) {
          writer.record_read_issue(entry.root, entry.path, ok.error().display());
          continue;
        }
        auto listing = open_log_folder(*path);
        if (!listing) {
          writer.record_read_issue(entry.root, entry.path, listing.error().display());
          continue;
        }
        // Baldur's Gate 3's launcher cache holds many logs; only its altered-files lists matter.
        const bool altered_files_only = scope.adapter.slug == "baldurs-gate-3" && entry.root == "launcher-cache";
        while (true) {
          if (util::job_stopping(stop)) return fail(AppError::cancelled());
          auto next = safe_fs::read_dir_batch(listing->reader);
          if (!next) {
            writer.record_read_issue(entry.root, entry.path, next.error().display());
            break;
          }
          // An empty value marks the end of the listing. A failed read above ends this folder too,
          // but files already read from it stay in the report.
          if (!*next) break;
          // Subfolders and files skipped further down count as well, so a folder full of unrelated
          // files still yields pages. With a limit of 1,000, entry 1,001 hands the page over and
          // the count restarts at 1, because that entry belongs to the new page.
          if (++directory_entries > limits.directory_entries) {
            if (auto ok = writer.hand_over_page(); !ok) return ok;
            directory_entries = 1;
          }
          // Subfolders are never read; a link is taken as a file and refused when it is opened.
          if ((*next)->is_dir) continue;
          const fs::path file = *path / (*next)->name;
          const std::string extension = file.extension().string();
          // The extension includes its dot: ".log" is tested as "log". A size below 2 covers both
          // a name without an extension and one ending in a bare dot, so `substr(1)` leaves at
          // least one character.
          if (extension.size() < 2 || !util::is_valid_utf8(extension) ||
              !is_log_text_extension(std::string_view(extension).substr(1))) {
            continue;
          }
          if (altered_files_only) {
            std::string stem = file.stem().string();
            // Lowers ASCII letters without using the locale, so "AlteredFiles_2" becomes
            // "alteredfiles_2" and matches.
            for (auto& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (stem.find("alteredfiles") == std::string::npos) continue;
          }
          if (auto ok = read_file(file, FileKind::Log); !ok) return ok;
        }
        continue;
      }
      if (auto ok = read_file(*path, kind); !ok) return ok;
    }
    return {};
  };

  if (auto ok = walk(scope.adapter.load_order.paths, FileKind::LoadOrder); !ok) return fail(std::move(ok.error()));
  if (auto ok = walk(scope.adapter.log_paths, FileKind::Log); !ok) return fail(std::move(ok.error()));
  // The last page is returned, not sent, so it has not passed the scope check above. Callers must
  // confirm the scope themselves before giving it out.
  return writer.take_page();
}

// The two callbacks keep a reference to `scope`, so the scope must outlive the context. Don't pass
// a temporary.
SummaryContext summary_context(const GameFileScope& scope) {
  SummaryContext context;
  context.game_id = scope.game.id;
  context.adapter_slug = scope.adapter.slug;
  context.load_order_kind = scope.adapter.load_order.kind;
  context.game_root = scope.game_root;
  context.roots = scope.scope_roots;
  context.data_root = [&scope] { return resolve_install_root_dir(scope, "data"); };
  context.new_log_page = [&scope] { return page_skeleton(scope); };
  return context;
}

template <class Page>
using Registry = page_tasks::PageTaskRegistry<Page>;

// "desktop" and game "g1" give "desktop:g1", so two owners reading the same game get different
// keys.
std::string scope_key(std::string_view owner_label, std::string_view game_id) {
  return std::string(owner_label) + ":" + std::string(game_id);
}

}  // namespace

Result<LogReport> read_logs_page(const db::ManagerDb& db, std::string_view game_id, const ReadOptions& options,
                                 std::string_view owner_label, std::stop_token token) {
  // Process-wide and never destroyed, like the workers that may outlive a call.
  static auto* registry = new Registry<LogReport>();
  // The job owns copies of the database handle, the id and the options, because the worker may
  // still run after the call has returned and the caller's views are gone.
  page_tasks::PageJob<LogReport> job = [db, id = std::string(game_id),
                                        options](page_tasks::PageWorker<LogReport>& worker) -> Result<LogReport> {
    auto scope = load_game_file_scope(db, id);
    if (!scope) return fail(std::move(scope.error()));
    auto last = diagnose_game_blocking(db, *scope, options, ReadMode::Plain, worker.token(),
                                       [&](LogReport page) { return worker.emit_page_and_wait(std::move(page)); });
    if (!last) return last;
    if (auto ok = verify_diagnostic_scope(db, *scope); !ok) return fail(std::move(ok.error()));
    return last;
  };
  return page_tasks::run_paged_task(*registry, db, scope_key(owner_label, game_id), options.page, std::move(token),
                                    std::move(job));
}

Result<DiagnosisPage> diagnose_game_page(const db::ManagerDb& db, std::string_view game_id, const ReadOptions& options,
                                         std::string_view owner_label, std::stop_token token) {
  static auto* registry = new Registry<DiagnosisPage>();
  page_tasks::PageJob<DiagnosisPage> job =
      [db, id = std::string(game_id), options](page_tasks::PageWorker<DiagnosisPage>& worker) -> Result<DiagnosisPage> {
    auto scope = load_game_file_scope(db, id);
    if (!scope) return fail(std::move(scope.error()));
    const SummaryContext context = summary_context(*scope);
    const SummaryLimits limits = summary_limits(options.max_line_chars, options.max_evidence);
    // Used for the extra pages that splitting and the later checks produce. These don't pass
    // through the run's own page callback, so the scope is confirmed here.
    const auto emit = [&](DiagnosticSummary page) -> Status {
      if (auto ok = verify_diagnostic_scope(db, *scope); !ok) return ok;
      return worker.emit_page_and_wait(DiagnosisPage{std::move(page), std::nullopt});
    };
    // One page of files becomes one or more summary pages; all but the last are handed over here.
    // The latest Fabric start-up section is kept for the mods folder check.
    std::optional<FabricStartup> latest_startup;
    const auto summarize = [&](LogReport page) -> Result<DiagnosticSummary> {
      auto summary = diagnostic_summary(context, limits, std::move(page), worker.token());
      if (!summary) return summary;
      // Pages without a start-up section leave the earlier value in place, so the mods folder
      // check gets the last section found in the whole run.
      if (summary->fabric_startup) latest_startup = summary->fabric_startup;
      auto split = split_summary_by_evidence(context, std::move(*summary), limits.evidence_page, emit);
      if (!split) return split;
      return page_fabric_mods(context, std::move(*split), emit);
    };
    auto last = diagnose_game_blocking(db, *scope, options, ReadMode::Diagnose, worker.token(),
                                       [&](LogReport page) -> Status {
                                         auto summary = summarize(std::move(page));
                                         if (!summary) return fail(std::move(summary.error()));
                                         // The run has confirmed the scope just before calling
                                         // this lambda, so the page goes to the worker without
                                         // passing through `emit`.
                                         return worker.emit_page_and_wait(DiagnosisPage{std::move(*summary), std::nullopt});
                                       });
    if (!last) return fail(std::move(last.error()));
    if (worker.cancelled()) return fail(AppError::cancelled());
    auto summary = summarize(std::move(*last));
    if (!summary) return fail(std::move(summary.error()));

    // The mods folder check hands its full pages over on the pending summary page, then on
    // fresh ones; the last page carries what is left.
    std::optional<DiagnosticSummary> pending = std::move(*summary);
    // The first call gives the pending summary, later calls an empty one. If the folder check
    // sends two reports, the first travels with the pending summary, the second on a fresh page,
    // and `disk_page` below is a third. If it sends none, `disk_page` is the pending summary
    // itself, so that is not lost.
    const auto take_page = [&] {
      DiagnosticSummary page = pending ? std::move(*pending) : new_diagnostic_summary(context);
      pending.reset();
      return page;
    };
    const ModsFolderContext mods_context{
        scope->game.id,     scope->game_root,
        scope->scope_roots, scope->platform,
        &scope->adapter,    [&](std::string_view root_id) {
                                           return resolve_install_root_dir(*scope, root_id); }};
    auto disk = check_fabric_mods_folder(db, mods_context, latest_startup, worker.token(),
                                         [&](FabricDiskReport report) -> Status {
                                           DiagnosticSummary page = take_page();
                                           page.fabric_disk = std::move(report);
                                           return emit(std::move(page));
                                         });
    if (!disk) return fail(std::move(disk.error()));
    DiagnosticSummary disk_page = take_page();
    // An empty result means there is no report left to attach; the page still goes on to the
    // layout check.
    if (*disk) disk_page.fabric_disk = std::move(**disk);
    // The layout check continues the last page and hands over the pages it fills.
    auto final_page = check_adapter_layout(db, {&*scope, &context, limits, emit, {}}, std::move(disk_page), worker.token());
    if (!final_page) return fail(std::move(final_page.error()));
    if (worker.cancelled()) return fail(AppError::cancelled());
    if (auto ok = verify_diagnostic_scope(db, *scope); !ok) return fail(std::move(ok.error()));
    return DiagnosisPage{std::move(*final_page), std::nullopt};
  };
  return page_tasks::run_paged_task(*registry, db, scope_key(owner_label, game_id), options.page, std::move(token),
                                    std::move(job));
}

std::string read_logs_reply(const LogReport& page) { return write_log_report(page); }

std::string diagnose_game_reply(const DiagnosisPage& page) {
  // Works on a copy, since the page is const and the cursor has to move into `logs`, from where it
  // is written. The job itself leaves `next_cursor` empty on the pages it builds.
  DiagnosticSummary summary = page.summary;
  summary.logs.next_cursor = page.next_cursor;
  return write_summary(summary);
}

}  // namespace vlm::diagnostics
