#include "mods/diagnostics_pages/diagnosis_run.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/util/utf8.hpp"
#include "games/scan/scan_context.hpp"
#include "mods/diagnostics/log_lines.hpp"
#include "mods/diagnostics/log_reader.hpp"
#include "mods/diagnostics_bethesda/plugin_list.hpp"
#include "mods/diagnostics_pages/game_file_scope.hpp"
#include "storage/db/connection.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchSetup =
    "PRAGMA cache_size=-1024; PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; "
    "CREATE TABLE seen(path TEXT PRIMARY KEY); BEGIN;";

LogReport page_skeleton(const GameFileScope& scope) {
  LogReport page;
  page.game_id = scope.game.id;
  page.adapter_slug = scope.adapter.slug;
  page.adapter_version = scope.adapter.version;
  page.limitations = report_limitations(scope.game.adapter_version != scope.adapter.version);
  return page;
}

// The run on the worker: every declared file in order, full pages through `send`.
Result<LogReport> diagnose_game_blocking(const db::ManagerDb& db, const GameFileScope& scope,
                                         const ReadOptions& options, ReadMode mode, std::stop_token stop,
                                         const std::function<Status(LogReport)>& send) {
  if (auto ok = check_read_options(options); !ok) return fail(std::move(ok.error()));
  const ReadLimits limits = effective_limits(options, mode);

  // The scratch folder (mkdtemp, 0700) goes with everything in it on every way out.
  auto folder = games_scan::ScratchFolder::create();
  if (!folder) return fail(std::move(folder.error()));
  auto scratch = db::Connection::open(fs::path(folder->path()) / kScratchDbName);
  if (!scratch) return fail(std::move(scratch.error()));
  if (auto ok = scratch->execute_batch(kScratchSetup); !ok) return fail(std::move(ok.error()));

  PageWriter writer(
      scope.scope_roots, limits, [&] { return page_skeleton(scope); },
      [&](LogReport full) -> Status {
        if (auto ok = verify_diagnostic_scope(db, scope); !ok) return ok;
        return send(std::move(full));
      },
      stop);

  std::uint64_t directory_entries = 0;
  const auto read_file = [&](const fs::path& path, FileKind kind) -> Status {
    if (!util::is_valid_utf8(path.native())) return {};
    auto inserted = scratch->execute("INSERT OR IGNORE INTO seen(path) VALUES(?1)", {path.string()});
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) return {};
    std::optional<LegacyLogEncoding> legacy;
    if (kind == FileKind::LoadOrder && scope.adapter.load_order.kind == records::LoadOrderKind::BethesdaPlugins) {
      legacy = LegacyLogEncoding::Windows1252;
    } else if (kind == FileKind::Log) {
      legacy = options.legacy_log_encoding;
    }
    if (mode == ReadMode::Diagnose && kind == FileKind::LoadOrder &&
        scope.adapter.load_order.kind == records::LoadOrderKind::BethesdaPlugins) {
      // The plugin list reads along: its lines fill the scratch table, then the plugins are checked.
      auto plugins = PluginsScratch::open();
      if (!plugins) return writer.record_file_error(path, kind, plugins.error());
      ReadAlong along;
      along.line = [&](const LineRecord& line) { return plugins->insert_row(line); };
      along.finish = [&](const ReadAlong::Flush& flush) {
        return bethesda_load_order(
            std::move(*plugins), scope.scope_roots, [&] { return resolve_install_root_dir(scope, "data"); },
            record_path_text(path), stop, flush);
      };
      return writer.read_game_logs(path, kind, legacy, &along);
    }
    return writer.read_game_logs(path, kind, legacy);
  };

  const auto walk = [&](const std::vector<records::AdapterPath>& entries, FileKind kind) -> Status {
    for (const auto& entry : entries) {
      if (std::ranges::find(entry.platforms, scope.platform) == entry.platforms.end()) continue;
      if (stop.stop_requested()) return fail(AppError::cancelled());
      auto path = resolve_declared_path(scope, entry);
      if (!path) {
        writer.record_read_issue(entry.root, entry.path, path.error().display());
        continue;
      }
      std::error_code ec;
      if (kind == FileKind::Log && fs::is_directory(*path, ec)) {
        // A log folder: its own text files, never its subfolders.
        if (auto ok = resolve_diagnostic_path(scope.scope_roots, *path); !ok) {
          writer.record_read_issue(entry.root, entry.path, ok.error().display());
          continue;
        }
        std::vector<fs::path> files;
        fs::directory_iterator it(*path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) files.push_back(it->path());
        if (ec) {
          writer.record_read_issue(entry.root, entry.path, AppError::io_from_errno(ec.value(), "列出日志目录").display());
          continue;
        }
        for (const auto& file : files) {
          if (stop.stop_requested()) return fail(AppError::cancelled());
          if (++directory_entries > limits.directory_entries) {
            if (auto ok = writer.hand_over_page(); !ok) return ok;
            directory_entries = 1;
          }
          std::error_code kind_ec;
          const auto status = fs::symlink_status(file, kind_ec);
          if (!kind_ec && fs::is_directory(status)) continue;
          const std::string extension = file.extension().string();
          if (extension.size() < 2 || !is_log_text_extension(std::string_view(extension).substr(1))) continue;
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
  return writer.take_page();
}

template <class Page>
using Registry = page_tasks::PageTaskRegistry<Page>;

std::string scope_key(std::string_view owner_label, std::string_view game_id) {
  return std::string(owner_label) + ":" + std::string(game_id);
}

}  // namespace

Result<LogReport> read_logs_page(const db::ManagerDb& db, std::string_view game_id, const ReadOptions& options,
                                 std::string_view owner_label, std::stop_token token) {
  // Process-wide and never destroyed, like the workers that may outlive a call.
  static auto* registry = new Registry<LogReport>();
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

Result<DiagnosisPage> diagnose_game_page(const db::ManagerDb& db, std::string_view game_id,
                                         const ReadOptions& options, std::string_view owner_label,
                                         std::stop_token token) {
  static auto* registry = new Registry<DiagnosisPage>();
  page_tasks::PageJob<DiagnosisPage> job =
      [db, id = std::string(game_id), options](page_tasks::PageWorker<DiagnosisPage>& worker) -> Result<DiagnosisPage> {
    auto scope = load_game_file_scope(db, id);
    if (!scope) return fail(std::move(scope.error()));
    auto last = diagnose_game_blocking(db, *scope, options, ReadMode::Diagnose, worker.token(), [&](LogReport page) {
      return worker.emit_page_and_wait(DiagnosisPage{summary_of_reading(std::move(page)), std::nullopt});
    });
    if (!last) return fail(std::move(last.error()));
    if (worker.cancelled()) return fail(AppError::cancelled());
    if (auto ok = verify_diagnostic_scope(db, *scope); !ok) return fail(std::move(ok.error()));
    return DiagnosisPage{summary_of_reading(std::move(*last)), std::nullopt};
  };
  return page_tasks::run_paged_task(*registry, db, scope_key(owner_label, game_id), options.page, std::move(token),
                                    std::move(job));
}

std::string read_logs_reply(const LogReport& page) { return write_log_report(page); }

std::string diagnose_game_reply(const DiagnosisPage& page) {
  DiagnosticSummary summary = page.summary;
  summary.logs.next_cursor = page.next_cursor;
  return write_summary(summary);
}

}  // namespace vlm::diagnostics
