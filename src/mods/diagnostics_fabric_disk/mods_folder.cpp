/*
 * Walks the mods folder once, stores the evidence for each jar in a scratch database, then reads
 * it back in name order and hands it out in pages. Owner counts from the enabled installs are
 * loaded first, because ownership is decided when a jar is inserted. Duplicate ids show only after
 * the walk, so the relation to the log is filled in on the second pass. The folder is compared
 * with its first snapshot after the walk, before a page is emitted and at the end.
 */
#include "mods/diagnostics_fabric_disk/mods_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "games/scan/scan_context.hpp"
#include "mods/diagnostics_fabric_manifest/fabric_mod_json.hpp"
#include "mods/installs/install_status.hpp"
#include "storage/db/connection.hpp"

namespace vlm::diagnostics {
namespace {

namespace fs = std::filesystem;

// `jars` holds one JSON body per file name, `owners` one count per recorded path; the index serves
// the duplicate lookup in run_check. The negative cache size means 1024 KiB, not pages. The
// closing BEGIN puts the later inserts into one open transaction, which run_check reads back over
// the same connection without a commit.
constexpr std::string_view kScratchSetup =
    "PRAGMA journal_mode=OFF; PRAGMA cache_size=-1024;\n"
    "            CREATE TABLE jars(name TEXT PRIMARY KEY,id TEXT,body TEXT NOT NULL);\n"
    "            CREATE INDEX jars_id ON jars(id);\n"
    "            CREATE TABLE owners(path TEXT PRIMARY KEY, count INTEGER NOT NULL);\n"
    "            BEGIN;";
constexpr std::uint64_t kMaxFilesJsonBytes = 65'536;

// The folder as it was first seen: identity and last-write time.
struct FolderSnapshot {
  platform::FileIdentity identity;
  std::timespec modified{};
};

// Needs the path check, the managed root check and the identity lookup to pass, and lstat to see a
// directory. lstat does not follow a final link, so a symbolic link named `mods` fails S_ISDIR.
Result<FolderSnapshot> snapshot_mods_folder(const DiagnosticRoots& roots, const fs::path& folder) {
  if (auto ok = resolve_diagnostic_path(roots, folder); !ok) return fail(std::move(ok.error()));
  if (auto ok = safe_fs::verify_managed_root(folder.native()); !ok) return fail(std::move(ok.error()));
  auto identity = safe_fs::stat_path(folder.native());
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(AppError::denied("无法核对 mods 目录"));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(AppError::denied("无法核对 mods 目录"));
  return FolderSnapshot{**identity, st.st_mtim};
}

// A folder's last-write time moves when entries are added, removed or renamed, not when a jar is
// rewritten in place; inspect_mod_jar rechecks each file for that. A snapshot that fails now also
// counts as a change.
Status check_mods_folder_unchanged(const DiagnosticRoots& roots, const fs::path& folder, const FolderSnapshot& first) {
  auto now = snapshot_mods_folder(roots, folder);
  if (!now || !(now->identity == first.identity) || now->modified.tv_sec != first.modified.tv_sec ||
      now->modified.tv_nsec != first.modified.tv_nsec) {
    return fail(AppError::conflict("诊断期间 mods 目录有变化"));
  }
  return {};
}

// One element of an install's recorded file list: a path text, or an object with a "path".
std::optional<std::string> recorded_path(const nlohmann::json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_object()) {
    const auto path = element.find("path");
    if (path != element.end() && path->is_string()) return path->get<std::string>();
  }
  return std::nullopt;
}

// Counts how many enabled installs of the game list each path directly inside `folder`. Returns
// false when some list could not be fully evaluated; the counts are then lower bounds, which
// ownership_of takes into account. Errors are kept for cancellation and database failures.
Result<bool> load_install_owners(const db::ManagerDb& db, const std::string& game_id, const fs::path& folder,
                                 db::Connection& scratch, std::stop_token stop) {
  // Pages by key: ?3 is NULL for the first batch, then the last id seen. The cast to BLOB makes
  // length() count bytes, and a list above the limit comes back as NULL.
  const std::string sql =
      "SELECT id,CASE WHEN length(CAST(files_json AS BLOB))<=?2 THEN files_json END\n"
      "                 FROM installs WHERE game_id=?1 AND (?3 IS NULL OR id>?3) AND\n"
      "                 " +
      std::string(installs::install_status_sql) + "='enabled' ORDER BY id LIMIT 32";
  bool verified = true;
  std::optional<std::string> last;
  const fs::path normal_folder = folder.lexically_normal();
  while (true) {
    if (util::job_stopping(stop)) return fail(AppError::cancelled());
    using Row = std::pair<std::string, std::optional<std::string>>;
    std::vector<Row> rows;
    {
      auto locked = db.lock();
      auto read = locked->query_all(sql, {game_id, static_cast<std::int64_t>(kMaxFilesJsonBytes), last},
                                    [](const db::Row& row) -> Result<Row> {
                                      auto id = row.get<std::string>(0);
                                      if (!id) return fail(std::move(id.error()));
                                      auto files = row.get<std::optional<std::string>>(1);
                                      if (!files) return fail(std::move(files.error()));
                                      return Row{std::move(*id), std::move(*files)};
                                    });
      if (!read) return fail(std::move(read.error()));
      rows = std::move(*read);
    }
    if (rows.empty()) return verified;
    for (const auto& [id, files] : rows) {
      // Set before the `continue` branches: a batch of skipped rows must still move the key
      // forward, or the same rows would be read again without end.
      last = id;
      if (!files) {
        verified = false;
        continue;
      }
      const auto list = nlohmann::json::parse(*files, nullptr, false);
      std::vector<std::string> paths;
      bool readable = list.is_array();
      if (readable) {
        for (const auto& element : list) {
          const auto path = recorded_path(element);
          if (!path) {
            readable = false;
            break;
          }
          paths.push_back(*path);
        }
      }
      if (!readable) {
        verified = false;
        continue;
      }
      // A set, so an install that lists one path twice still counts once. Two installs listing it
      // give 2, which is reported as ambiguous.
      std::set<std::string> own;
      for (const auto& text : paths) {
        const fs::path path(text);
        // A relative path has no base here, so it cannot be placed inside or outside the folder;
        // the install's other paths still count.
        if (!path.is_absolute()) {
          verified = false;
          continue;
        }
        if (!path.has_parent_path() || path.parent_path() == path) continue;
        // Normalising affects this comparison alone; the text is stored as recorded. Files in
        // subfolders are left out because their parent differs.
        if (path.parent_path().lexically_normal() == normal_folder) own.insert(text);
      }
      for (const auto& text : own) {
        auto added = scratch.execute(
            "INSERT INTO owners(path,count) VALUES(?1,1) ON CONFLICT(path) DO UPDATE SET count=count+1", {text});
        if (!added) return fail(std::move(added.error()));
      }
    }
  }
}

// The recheck comes before the outcome is used, so a result from a file that changed midway is
// dropped. run_check then marks this one jar unreadable and goes on.
Result<ManifestOutcome> inspect_mod_jar(const DiagnosticRoots& roots, const fs::path& jar) {
  auto file = open_diagnostic_file(roots, jar);
  if (!file) return fail(std::move(file.error()));
  const ManifestOutcome outcome = read_fabric_mod_json(file->fd.get(), file->snapshot.size);
  if (auto ok = recheck_diagnostic_file(roots, *file); !ok) return fail(AppError::conflict("读取期间 JAR 有变化"));
  return outcome;
}

std::string_view metadata_status_text(ManifestOutcome::Status status) {
  switch (status) {
    case ManifestOutcome::Status::Present: return "present";
    case ManifestOutcome::Status::Absent: return "absent";
    case ManifestOutcome::Status::Invalid: return "invalid";
    case ManifestOutcome::Status::Limited: return "limited";
  }
  return "invalid";
}

// The order matters. Two owners stay ambiguous even if some lists were unreadable, since those
// could only add more. Below two, an unreadable list may hide an owner, so the count is not
// reported as fact.
std::string ownership_of(std::int64_t owners, bool verified) {
  if (owners >= 2) return "ambiguous";
  if (!verified) return "unverified";
  return owners == 1 ? "recorded" : "unrecorded";
}

// The body of the check; every error is mapped by the caller.
Result<FabricDiskReport> run_check(const db::ManagerDb& db, const ModsFolderContext& context, const fs::path& folder,
                                   const std::optional<FabricStartup>& startup, std::stop_token stop,
                                   const FabricDiskPageSink& emit) {
  auto snapshot = snapshot_mods_folder(context.roots, folder);
  if (!snapshot) return fail(std::move(snapshot.error()));
  auto scratch_folder = games_scan::ScratchFolder::create();
  if (!scratch_folder) return fail(std::move(scratch_folder.error()));
  // Declared after the scratch folder, so the connection closes before the folder object is
  // destroyed.
  auto scratch = db::Connection::open(fs::path(scratch_folder->path()) / kFabricScratchDbName);
  if (!scratch) return fail(std::move(scratch.error()));
  if (auto ok = scratch->execute_batch(kScratchSetup); !ok) return fail(std::move(ok.error()));
  auto verified = load_install_owners(db, context.game_id, folder, *scratch, stop);
  if (!verified) return fail(std::move(verified.error()));

  auto listing = safe_fs::open_verified_dir_listing(folder.native(), snapshot->identity);
  if (!listing) return fail(std::move(listing.error()));
  bool partial = false;
  while (true) {
    if (util::job_stopping(stop)) return fail(AppError::cancelled());
    auto next = safe_fs::read_dir_batch(listing->reader);
    if (!next) {
      // A failing batch ends the walk but keeps the jars found so far.
      partial = true;
      break;
    }
    if (!*next) break;
    const std::string& name = (*next)->name;
    if (!util::is_valid_utf8(name)) {
      partial = true;
      continue;
    }
    // These entries are passed over without making the report partial. The suffix test is case
    // sensitive: `a.jar` goes on, `a.JAR` and `.jar` do not.
    if (name.empty() || (*next)->is_dir || name.starts_with(".") || name.size() < 4 || !name.ends_with(".jar")) {
      continue;
    }
    if (name.size() > 255 || !adapters::validate_package_relative_path(name, false)) {
      partial = true;
      continue;
    }
    const fs::path jar = folder / name;
    JarEvidence evidence;
    evidence.file = name;
    auto inspected = inspect_mod_jar(context.roots, jar);
    if (!inspected) {
      evidence.metadata_status = "unreadable";
      partial = true;
    } else {
      evidence.metadata_status = std::string(metadata_status_text(inspected->status));
      // An absent manifest is a complete answer and leaves the scan whole; invalid and limited
      // ones make it partial. Without a present manifest the row's id stays NULL.
      if (inspected->status == ManifestOutcome::Status::Present) {
        evidence.id = inspected->id;
        evidence.version = inspected->version;
      } else if (inspected->status != ManifestOutcome::Status::Absent) {
        partial = true;
      }
    }
    auto owners = scratch->query_scalar<std::int64_t>("SELECT COALESCE((SELECT count FROM owners WHERE path=?1),0)",
                                                      {jar.string()});
    if (!owners) return fail(std::move(owners.error()));
    evidence.ownership = ownership_of(*owners, *verified);
    auto inserted = scratch->execute("INSERT INTO jars VALUES(?1,?2,?3)", {name, evidence.id, json::write(evidence)});
    if (!inserted) return fail(std::move(inserted.error()));
  }
  if (auto ok = check_mods_folder_unchanged(context.roots, folder, *snapshot); !ok) return fail(std::move(ok.error()));

  FabricDiskReport report;
  report.directory = "mods/";
  report.status = partial ? "partial" : "scanned";
  using Row = std::pair<std::string, bool>;
  // The second column is true when another file declares the same non-NULL id. Sorting by name
  // makes pages independent of directory order.
  auto rows = scratch->query_all(
      "SELECT body, id IS NOT NULL AND EXISTS(SELECT 1 FROM jars AS other WHERE other.id=jars.id AND "
      "other.name<>jars.name) FROM jars ORDER BY name",
      {}, [](const db::Row& row) -> Result<Row> {
        auto body = row.get<std::string>(0);
        if (!body) return fail(std::move(body.error()));
        auto duplicate = row.get<bool>(1);
        if (!duplicate) return fail(std::move(duplicate.error()));
        return Row{std::move(*body), *duplicate};
      });
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& [body, duplicate] : *rows) {
    if (util::job_stopping(stop)) return fail(AppError::cancelled());
    // Tested before a jar is added, so a full page is emitted when another jar follows, and the
    // last page is the return value. With 130 jars, two pages of 64 are emitted and 2 jars are
    // returned.
    if (report.jars.size() == kFabricJarsPerPage) {
      if (auto ok = check_mods_folder_unchanged(context.roots, folder, *snapshot); !ok) return fail(std::move(ok.error()));
      if (auto ok = emit(report); !ok) return fail(std::move(ok.error()));
      report.jars.clear();
    }
    auto evidence = json::read_record<JarEvidence>(body);
    if (!evidence) return fail(std::move(evidence.error()));
    // A logged id does not say which of two files declaring it was loaded, so no comparison is
    // made.
    evidence->log_relation = duplicate ? JarLogRelation{"ambiguous", std::nullopt, std::nullopt}
                                       : relate_jar_to_log(*evidence, startup);
    report.jars.push_back(json::RawJson{json::write(*evidence)});
  }
  if (auto ok = check_mods_folder_unchanged(context.roots, folder, *snapshot); !ok) return fail(std::move(ok.error()));
  return report;
}

}  // namespace

JarLogRelation relate_jar_to_log(const JarEvidence& evidence, const std::optional<FabricStartup>& startup) {
  JarLogRelation unverified;
  if (!evidence.id || !evidence.version) return unverified;
  if (!startup || startup->status != FabricStatus::SelectionReported) return unverified;
  if (*evidence.id == "java" || *evidence.id == "fabricloader" || *evidence.id == "minecraft") return unverified;
  const auto found = std::ranges::find(startup->mods, *evidence.id, &FabricModEntry::id);
  // A missing id proves absence when no entries were left out of the list; otherwise it may be
  // among the omitted ones.
  if (found == startup->mods.end())
    return {startup->omitted_count == 0 ? "not_listed" : "unverified", std::nullopt, std::nullopt};
  if (found->nested) return unverified;
  return {found->version == *evidence.version ? "exact" : "version_differs", found->line, found->version};
}

Result<std::optional<FabricDiskReport>> check_fabric_mods_folder(const db::ManagerDb& db, const ModsFolderContext& context,
                                                                 const std::optional<FabricStartup>& startup,
                                                                 std::stop_token stop, const FabricDiskPageSink& emit) {
  // No value means the check does not apply, which differs from a report whose status is
  // `unavailable`.
  if (!context.adapter || context.adapter->slug != "minecraft-java") return std::optional<FabricDiskReport>();
  const auto& roots = context.adapter->install_roots;
  const auto mods_root = std::ranges::find_if(roots, [&](const records::InstallRoot& root) {
    return root.id == "mods" && root.kind == records::RootKind::Game && root.relative_path == "mods" &&
           std::ranges::find(root.platforms, context.platform) != root.platforms.end();
  });
  if (mods_root == roots.end()) return std::optional<FabricDiskReport>();

  // Cancellation passes through as an error; any other error becomes a report without jars. A
  // folder that changed during the run therefore ends as `unavailable`, even after earlier pages
  // were emitted.
  const auto failed = [](const AppError& error) -> Result<std::optional<FabricDiskReport>> {
    if (error.kind() == ErrorKind::Cancelled) return fail(error);
    FabricDiskReport report;
    report.directory = "mods/";
    report.status = error.kind() == ErrorKind::Io && error.os_kind() == "not found" ? "missing" : "unavailable";
    return std::optional<FabricDiskReport>(std::move(report));
  };
  auto folder = context.install_root_dir ? context.install_root_dir("mods")
                                         : Result<fs::path>(fail(AppError::denied("无法确认实例的 mods 目录")));
  if (!folder) return failed(folder.error());
  if (fs::path(*folder).lexically_normal() != (context.game_root / "mods").lexically_normal()) {
    return failed(AppError::denied("无法确认实例的 mods 目录"));
  }
  auto report = run_check(db, context, *folder, startup, stop, emit);
  if (!report) return failed(report.error());
  return std::optional<FabricDiskReport>(std::move(*report));
}

}  // namespace vlm::diagnostics
