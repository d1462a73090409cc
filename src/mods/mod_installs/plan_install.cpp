/*
 * Turns an install request into a recorded plan of file operations. The request is checked, the
 * game, adapter and root are resolved, the payload is hashed and matched with its download record,
 * and its files are mapped to destinations, all before the global state lock is taken. Under the
 * lock the replacement, file plan, disk space and ownership are checked, the payload is hashed
 * again, and one database transaction writes the records. A staging folder made on the way is kept
 * only when that succeeds, because the planned copies read from it. The finished plan can then be
 * rendered as JSON for the caller.
 */
#include "mods/mod_installs/plan_install.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"
#include "files/trash/move.hpp"
#include "games/registry/game_record.hpp"
#include "games/roots/user_roots.hpp"
#include "mods/fomod/config.hpp"
#include "mods/install_library/install_root.hpp"
#include "mods/installs/archive_rules.hpp"
#include "mods/installs/file_ownership.hpp"
#include "mods/library/archive_check.hpp"
#include "mods/mod_installs/install_mapping.hpp"
#include "mods/mod_installs/payload_checks.hpp"
#include "mods/mod_installs/planned_install.hpp"
#include "mods/mod_installs/replacement.hpp"
#include "storage/app_locale/app_locale.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMappingBudget = 64ull * 1024 * 1024;
constexpr std::uint64_t kMappingOverhead = 128;
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxSourceBytes = 128;
constexpr std::size_t kMaxVersionBytes = 256;

constexpr std::string_view kMappingBudgetText = "安装文件映射超过元数据预算";
constexpr std::string_view kMetadataText = "模组元数据为空或超过限制";
constexpr std::string_view kFomodAndMappingsText = "FOMOD 自动选择与手动文件映射不能同时使用";
constexpr std::string_view kUnknownModTypeText = "适配包未声明该模组类型";
constexpr std::string_view kInLibraryText = "此归档已归入游戏 Mod 库，请使用 install_library_mod 和 artifactId {}";
constexpr std::string_view kRecordChangedText = "下载完成后载荷或来源文件名已变化，保留现场并重新下载";
constexpr std::string_view kWebLabelsText = "网页下载不接受其他来源、项目或版本标签";
constexpr std::string_view kRecordMismatchText = "安装参数的来源、项目或版本与下载记录不符";
constexpr std::string_view kNoWebRecordText = "载荷没有对应的网页下载记录";
constexpr std::string_view kExpectedShaText = "载荷 SHA-256 与预期不符，拒绝安装";
constexpr std::string_view kFomodRulesText = "FOMOD 自动选择需要适配包声明的 fomod 模组类型和手动归档规则";
constexpr std::string_view kFomodNeedsUserText = "FOMOD 需要用户选择。请先预览配置，确认选项与文件映射后再安装";
constexpr std::string_view kNoFilesText = "安装计划没有文件";
constexpr std::string_view kWebSource = "web";

// An empty string counts as not given, so a web download accepts a blank project or version label.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Accepts both letter cases. The cast matters because isxdigit is undefined for negative values,
// which a plain char may hold.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Removes a staging folder this run made unless the run succeeded, since nothing reads it then.
class StagingFolder {
 public:
  void set(fs::path path) { path_ = std::move(path); }
  // Clearing the path disarms the destructor. Call it only once the records are committed: from
  // then on the planned copies depend on the folder.
  void keep() { path_.clear(); }
  // Covers each early return after `set`. On the single-file road no path is set and nothing is
  // removed. Removal errors are dropped, so the caller still gets the error that ended the run.
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path path_;
};

// What the provenance step settles.
struct Provenance {
  // Empty when the payload has no download record; the plan summary, the replacement check and the
  // ownership check all depend on it.
  std::optional<records::DownloadOrigin> origin;
  std::string source;
  // Stays empty for a web download, although `origin` still carries the ids of its record.
  std::optional<std::string> project_id;
  std::optional<std::string> version;
};

// Settles the labels in one of three ways: without a record the request's own labels stand, a web
// record yields only the source, and any other record supplies source, project and version itself.
// Where a record exists, the request can agree with it or stay silent, but not override it.
Result<Provenance> read_provenance(const transaction::TransactionContext& ctx, const records::InstallRequest& request,
                                   const fs::path& payload, std::string_view sha256) {
  auto record = download_tasks::find_download_artifact_by_path(ctx.db, payload);
  if (!record) return fail(std::move(record.error()));
  if (!*record) {
    // A web label stands only on its record; any other labels stand as given, and the missing
    // origin keeps them apart from those of a checked download.
    if (request.source == kWebSource) return fail(AppError::conflict(std::string(kNoWebRecordText)));
    return Provenance{std::nullopt, request.source, request.source_mod_id, request.version};
  }
  const auto& row = **record;
  const auto& artifact = row.receipt.artifact;
  // The record must describe these very bytes: the same path, the digest just computed and the
  // file name of the request. A payload exchanged after its download fails here on the digest.
  if (!paths::path_components_equal(artifact.path, payload) || artifact.sha256 != sha256 ||
      artifact.filename != request.filename) {
    return fail(AppError::conflict(std::string(kRecordChangedText)));
  }
  records::DownloadOrigin origin{artifact.id, row.source_id, row.project_id, row.version_id};
  if (row.source_id == kWebSource) {
    if ((request.source != kWebSource && request.source != records::kLocalSource) || given(request.source_mod_id) ||
        given(request.version)) {
      return fail(AppError::conflict(std::string(kWebLabelsText)));
    }
    return Provenance{std::move(origin), std::string(kWebSource), std::nullopt, std::nullopt};
  }
  // A request marked as local takes whatever source the record names; another source must equal
  // it. With a recorded version "1.2", a request for "1.2" or without a version passes, while
  // "1.3" is a conflict. Unlike in the web case, an empty string is compared like any other text.
  if ((request.source != records::kLocalSource && request.source != row.source_id) ||
      (request.source_mod_id && *request.source_mod_id != row.project_id) ||
      (request.version && *request.version != row.version)) {
    return fail(AppError::conflict(std::string(kRecordMismatchText)));
  }
  // A recorded version that is blank, too long or holds control characters is left out instead of
  // failing the install; the version id in `origin` still identifies it.
  std::optional<std::string> version;
  if (!util::trim_white_space(row.version).empty() && row.version.size() <= kMaxVersionBytes &&
      !util::contains_control_character(row.version)) {
    version = row.version;
  }
  return Provenance{std::move(origin), row.source_id, row.project_id, std::move(version)};
}

// Needs nothing but the request, so it runs before the database or the disk is read. Cancellation
// is asked per mapping because the list may be long.
Status check_request_limits(const records::InstallRequest& request, std::stop_token cancel) {
  std::uint64_t total = 0;
  for (const auto& mapping : request.mappings) {
    if (auto ok = check_cancel(cancel); !ok) return ok;
    // Each mapping costs its two path lengths plus a fixed overhead: 20 and 30 bytes count as 178.
    // The overhead keeps a huge number of very short mappings from slipping under the budget.
    const std::uint64_t add = mapping.source.size() + mapping.destination.size() + kMappingOverhead;
    if (total > std::numeric_limits<std::uint64_t>::max() - add || total + add > kMappingBudget) {
      return fail(AppError::invalid(std::string(kMappingBudgetText)));
    }
    total += add;
  }
  if (auto ok = installs::validate_single_file_name(request.filename); !ok) return ok;
  // The limits count bytes, not characters: a name of Chinese characters at three UTF-8 bytes each
  // fits 170 of them into 512. A name of white space alone counts as empty.
  if (util::trim_white_space(request.name).empty() || request.name.size() > kMaxNameBytes ||
      request.source.size() > kMaxSourceBytes || (request.version && request.version->size() > kMaxVersionBytes)) {
    return fail(AppError::invalid(std::string(kMetadataText)));
  }
  // Both would fill the same mapping list later on, so the request has to settle on one of them.
  if (request.fomod_selection && !request.mappings.empty()) {
    return fail(AppError::invalid(std::string(kFomodAndMappingsText)));
  }
  return {};
}

// A payload filed in the game's mod library installs from there.
Status refuse_library_payload(const transaction::TransactionContext& ctx, std::string_view game_id,
                              const fs::path& payload) {
  // Anything that is no library archive goes on to the payload checks, which explain themselves.
  auto opened = mod_library::resolve_library_archive_path(mod_library::LibraryContext{ctx.db, ctx.paths}, game_id, payload);
  // A successful lookup is the refusal here, and its entry id goes into the message so that the
  // user can install from the library instead.
  if (opened) return fail(AppError::invalid(fmt::format(fmt::runtime(kInLibraryText), opened->entry.id)));
  return {};
}

// The arrow form needs both an origin and a replacement. If the old install has no recorded
// origin, the place before the arrow stays empty. Without an origin the text names just the mod
// and the game, even for a replacement.
std::string plan_summary(const records::InstallRequest& request, const games::GameRecord& game,
                         const std::optional<records::DownloadOrigin>& origin,
                         const std::optional<CheckedReplacement>& replacement) {
  if (origin && replacement) {
    const auto& old = replacement->old_install.download_origin;
    return fmt::format("替换 {}（{}，项目 ID：{}，版本 ID：{} → {}） · {}", request.name, origin->source_id,
                       origin->project_id, old ? old->version_id : std::string(), origin->version_id, game.name);
  }
  if (origin) {
    return fmt::format("安装 {}（{}，项目 ID：{}，版本 ID：{}）到 {}", request.name, origin->source_id, origin->project_id,
                       origin->version_id, game.name);
  }
  return fmt::format("安装 {} 到 {}", request.name, game.name);
}

}  // namespace

Result<InstallPlan> plan_mod_install(const transaction::TransactionContext& ctx, const records::InstallRequest& request,
                                     const std::optional<mod_organizer::OrganizationSuggestion>& organization,
                                     std::stop_token cancel) {
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_request_limits(request, cancel); !ok) return fail(std::move(ok.error()));

  // Game, adapter, mod type and the install root (kept apart from the manager's own storage).
  auto game = games::load_registered_game_locked(ctx.db, request.game_id);
  if (!game) return fail(std::move(game.error()));
  auto adapter = game_roots::require_game_adapter(ctx.db, *game);
  if (!adapter) return fail(std::move(adapter.error()));
  if (auto platform = game_roots::require_confirmed_platform(*game); !platform) return fail(std::move(platform.error()));
  const auto mod_type = std::ranges::find(adapter->mod_types, request.mod_type, &records::ModType::id);
  if (mod_type == adapter->mod_types.end()) return fail(AppError::invalid(std::string(kUnknownModTypeText)));
  auto install_root = install_library::resolve_install_root(ctx.paths, ctx.db, *game, *adapter, *mod_type);
  if (!install_root) return fail(std::move(install_root.error()));

  // Payload and provenance.
  if (auto ok = refuse_library_payload(ctx, game->id, fs::path(request.artifact_path)); !ok) {
    return fail(std::move(ok.error()));
  }
  auto payload = check_install_payload(ctx, fs::path(request.artifact_path));
  if (!payload) return fail(std::move(payload.error()));
  // This digest is the reference for the rest of the run: the download record, the expected digest
  // and the second hash under the lock are compared with it, and extraction receives it too.
  auto sha256 = archive::verify_payload_length(payload->native(), cancel);
  if (!sha256) return fail(std::move(sha256.error()));
  auto provenance = read_provenance(ctx, request, *payload, *sha256);
  if (!provenance) return fail(std::move(provenance.error()));
  // A malformed expected digest is reported in the same way as a wrong one. Letter case does not
  // matter, so an upper-case digest matches.
  if (request.expected_sha256 &&
      (!is_hex64(*request.expected_sha256) || !util::equal_ignoring_ascii_case(*request.expected_sha256, *sha256))) {
    return fail(AppError::conflict(std::string(kExpectedShaText)));
  }

  // Rules and warnings.
  const auto rules = installs::select_archive_rules(*adapter, request.mod_type);
  const auto single_rule = std::ranges::find(rules, records::ArchiveLayout::SingleFile, &records::ArchiveRule::layout);
  if (request.fomod_selection) {
    const bool manual = std::ranges::any_of(rules, [](const auto& r) { return r.layout == records::ArchiveLayout::Manual; });
    // The automatic choice needs the "fomod" type, a manual rule and no single-file rule. Rules of
    // {Manual} pass, while {Manual, SingleFile} is refused, because a single-file rule could send
    // the payload past extraction.
    if (request.mod_type != "fomod" || single_rule != rules.end() || rules.empty() || !manual) {
      return fail(AppError::invalid(std::string(kFomodRulesText)));
    }
  }
  std::vector<std::string> warnings{mod_type->notes, adapter->load_order.notes, std::string(kNotEnabledWarning)};
  if (!request.expected_sha256) warnings.emplace_back(kNoSourceShaWarning);

  // Mapping: the archive road through a fresh staging folder, or the single file as it is.
  StagingFolder staging_guard;
  // Stays empty on the single-file road, which tells `verify_plan_sources` to expect the payload
  // itself as the source of each copy.
  std::optional<StagedFiles> staged_files;
  DestinationMap map;
  // The payload is installed as it is only when a single-file rule exists and the request brings
  // no mappings. Mappings name files inside an archive, so they force extraction even where such a
  // rule exists.
  if (single_rule == rules.end() || !request.mappings.empty()) {
    if (auto ok = safe_fs::ensure_dir_path(ctx.paths.staging_dir().native()); !ok) return fail(std::move(ok.error()));
    const fs::path staging = ctx.paths.staging_dir() / new_install_id();
    if (auto ok = transaction::verify_plan_path_unchanged(ctx, staging.native(), true); !ok) {
      return fail(std::move(ok.error()));
    }
    // Armed before extraction starts, so that a half-filled folder is removed as well when
    // extraction fails or is cancelled.
    staging_guard.set(staging);
    auto staged = archive::extract_archive_to_staging(payload->native(), staging.native(), *sha256, cancel);
    if (!staged) return fail(std::move(staged.error()));
    ArchiveMappingInput input;
    input.rules = rules;
    input.mappings = request.mappings;
    input.folder_name = request.folder_name;
    input.stripped_root = staged->listing.stripped_root;
    if (request.fomod_selection) {
      auto preview = fomod::read_fomod_module_config(*staged, paths::display_path(*payload), *sha256);
      if (!preview) return fail(std::move(preview.error()));
      // Any status other than Safe means that the user has to decide, so the run stops here and
      // does not settle for a partial choice.
      if (preview->automatic_selection.status != fomod::SelectionStatus::Safe) {
        return fail(AppError::unsupported(std::string(kFomodNeedsUserText)));
      }
      // The chosen files join the list that reviewed mappings use, so one mapping step serves
      // both; the flag below records where they came from. The list is empty until now, since the
      // request check refuses both together.
      for (const auto& mapping : preview->automatic_selection.mappings) {
        input.mappings.push_back(records::ManualMapping{mapping.source, mapping.destination});
      }
      input.mappings_from_fomod = true;
    }
    auto files = build_staged_file_map(*staged);
    if (!files) return fail(std::move(files.error()));
    // `input` holds just a pointer, so `files` has to stay alive until the mapping call returns.
    input.staged = &*files;
    auto mapped = map_archive_payload(input, cancel);
    if (!mapped) return fail(std::move(mapped.error()));
    map = std::move(*mapped);
    // Keeps the digests taken at extraction, so that the finished plan can be compared with them
    // file by file.
    staged_files.emplace();
    for (const auto& [path, digest] : staged->files) staged_files->emplace(fs::path(path), digest);
  } else {
    auto mapped = map_single_file(*payload, request.filename, *sha256, *mod_type, *single_rule, cancel);
    if (!mapped) return fail(std::move(mapped.error()));
    map = std::move(*mapped);
  }
  for (auto& warning : map.warnings) warnings.push_back(std::move(warning));
  if (map.destinations.empty()) return fail(AppError::invalid(std::string(kNoFilesText)));
  auto copies = build_install_copies(*install_root, map);
  if (!copies) return fail(std::move(copies.error()));

  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  // The lock stays in scope until the function returns, so the checks below and the records are
  // made under one hold. Hashing and extraction, which may be slow, are done by now. Cancellation
  // is asked again because waiting for the lock can take a while.
  auto lock = storage_location::lock_global_state();
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));

  // Made ahead of the records, since the replacement check needs the new id as well as the rows
  // written at the end.
  const std::string install_id = new_install_id();
  std::optional<CheckedReplacement> replacement;
  std::vector<trash::TrashEntry> trash_entries;
  if (request.replace_install_id) {
    auto checked = check_replacement_request(ctx, *request.replace_install_id, game->id, install_root->native(),
                                             request.mod_type, provenance->origin);
    if (!checked) return fail(std::move(checked.error()));
    // The trash planner needs the new targets to tell leftovers from files that are written again,
    // so the copies are gathered here while `copies` is still intact; its entries are moved away
    // further down.
    std::vector<records::CopyOp> copy_ops;
    for (const auto& op : *copies) copy_ops.push_back(std::get<records::CopyOp>(op));
    auto planned = plan_replacement_trash(
        ctx, copy_ops, ReplacedInstall{checked->old_install.name, checked->old_install.game_id, checked->old_install.files});
    if (!planned) return fail(std::move(planned.error()));
    trash_entries = std::move(*planned);
    replacement = std::move(*checked);
  }

  // Trash moves go ahead of the copies. If the old install has files a and b and the new one b and
  // c, the plan moves a to the trash first and then copies b and c.
  std::vector<records::FileOp> operations;
  for (const auto& entry : trash_entries) operations.emplace_back(entry.move);
  for (auto& op : *copies) operations.push_back(std::move(op));
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  auto plan = transaction::validate_file_plan(
      ctx, std::move(operations), plan_summary(request, *game, provenance->origin, replacement), true, std::nullopt);
  if (!plan) return fail(std::move(plan.error()));
  // A fresh install holds nothing but copies and must pass as a whole. For a replacement this
  // result is set aside, because a trash move alone would fail it, and the filtered check below
  // decides.
  if (auto ok = verify_plan_sources(*plan, *payload, staged_files); !ok && !replacement) return fail(std::move(ok.error()));
  if (replacement) {
    // The trash moves of a replacement come first; the copies alone read the verified bytes.
    records::FilePlan copies_only = *plan;
    std::erase_if(copies_only.entries, [](const auto& e) { return !std::holds_alternative<records::CopyOp>(e.operation); });
    if (auto ok = verify_plan_sources(copies_only, *payload, staged_files); !ok) return fail(std::move(ok.error()));
  }
  // Runs on the validated plan, since that is where the source sizes come from. Trash moves add
  // nothing to the sum.
  if (auto ok = check_install_disk_space(*plan, *install_root, cancel); !ok) return fail(std::move(ok.error()));
  // One of two ownership checks runs. A fresh install is held against the other installs, with its
  // project named when the download is on record; a replacement is checked against the install it
  // takes over from.
  if (!replacement) {
    std::optional<installs::OwnedProject> project;
    if (provenance->origin) project = installs::OwnedProject{game->id, *provenance->origin};
    if (auto ok = installs::check_plan_against_other_installs(ctx.db, std::nullopt, std::nullopt, plan->entries, project);
        !ok) {
      return fail(std::move(ok.error()));
    }
  } else {
    if (auto ok = verify_version_replacement(ctx, *replacement, plan->entries, install_id); !ok) {
      return fail(std::move(ok.error()));
    }
    warnings.emplace_back(kReplacementWarning);
  }
  // The first hash was taken before the lock, and the payload may have changed since. Without this
  // second pass the records could carry a digest that the file no longer has.
  auto again = archive::verify_payload_length(payload->native(), cancel);
  if (!again) return fail(std::move(again.error()));
  if (*again != *sha256) return fail(AppError::conflict(std::string(kPayloadChangedText)));

  // Records.
  const auto installed = build_installed_files(*plan, replacement.has_value());
  nlohmann::json metadata = nlohmann::json::object();
  metadata["transactionId"] = plan->id;
  metadata["artifactPath"] = payload->native();
  metadata["artifactSha256"] = *sha256;
  metadata["adapterSlug"] = adapter->slug;
  metadata["adapterVersion"] = adapter->version;
  metadata["modType"] = request.mod_type;
  metadata["rootId"] = mod_type->root;
  // A missing value is written as an explicit null here and for the replaced install, so both keys
  // are present in each record.
  metadata["sourceModId"] = provenance->project_id ? nlohmann::json(*provenance->project_id) : nlohmann::json(nullptr);
  metadata["downloadOrigin"] = download_origin_value(provenance->origin);
  metadata["replacesInstallId"] = request.replace_install_id ? nlohmann::json(*request.replace_install_id)
                                                             : nlohmann::json(nullptr);
  metadata["warnings"] = warnings;
  metadata["ignoredFiles"] = map.ignored;
  mod_organizer::prepare_install_organization(metadata, organization, app_locale::read_app_locale_locked(ctx.db));
  const std::string files_json = json::write(installed);
  const std::string metadata_json = metadata.dump();
  // A replacement is recorded under a different transaction kind than a fresh install, so code
  // that looks transactions up by kind has to expect both.
  const std::string kind(replacement ? transaction::kKindInternal : transaction::kKindFiles);
  const PlannedInstallRow row{install_id,         game->id,      request.name, provenance->version,
                              provenance->source, *install_root, files_json,   metadata_json};

  // The plan, the install row, the replacement pair and the trash items belong together: a
  // replacement without its pair or its trash items could not be traced back to the old install.
  // Immediate mode asks for the write lock at the start, not at the first write.
  auto recorded = ctx.db.transaction(
      [&](db::Connection& conn) -> Status {
        if (auto ok = insert_planned_install(conn, *plan, kind, row); !ok) return ok;
        if (replacement) {
          auto pair = conn.execute(
              "INSERT INTO install_replacements (transaction_id,replaced_install_id,replacement_install_id) "
              "VALUES (?1,?2,?3)",
              {plan->id, replacement->old_install.id, install_id});
          if (!pair) return fail(std::move(pair.error()));
          if (auto ok = trash::record_trash_items(conn, ctx, plan->id, trash_entries); !ok) return ok;
        }
        // The last chance to cancel lies inside the transaction, so a late stop still fails it and
        // the staging folder is removed with it.
        return check_cancel(cancel);
      },
      db::Transaction::Mode::Immediate);
  if (!recorded) return fail(std::move(recorded.error()));
  // Reached only after the commit; an earlier call would leave the folder behind when recording
  // fails.
  staging_guard.keep();
  return InstallPlan{install_id,         game->id,         request.mod_type,    std::move(*install_root), std::move(*sha256),
                     provenance->origin, std::move(*plan), std::move(warnings), std::move(map.ignored)};
}

// The ordered JSON type keeps the keys in the order they are added. The origin and the file plan
// come from their own writers as text and are parsed again, so that they nest as objects and not
// as quoted strings.
std::string write_install_plan(const InstallPlan& plan) {
  nlohmann::ordered_json out;
  out["installId"] = plan.install_id;
  out["gameId"] = plan.game_id;
  out["modType"] = plan.mod_type;
  out["installRoot"] = paths::display_path(plan.install_root);
  out["artifactSha256"] = plan.artifact_sha256;
  out["downloadOrigin"] = plan.download_origin ? nlohmann::ordered_json::parse(json::write(*plan.download_origin))
                                               : nlohmann::ordered_json(nullptr);
  // The prefixes are stripped for this output alone; the recorded plan was written earlier and
  // keeps its paths.
  out["plan"] = nlohmann::ordered_json::parse(
      records::write_file_plan(transaction::strip_plan_verbatim_prefixes(plan.plan)));
  out["warnings"] = plan.warnings;
  out["ignoredFiles"] = plan.ignored_files;
  out["requiresReview"] = true;
  return out.dump();
}

Result<std::string> plan_install_blocking(const transaction::TransactionContext& ctx,
                                          const records::InstallRequest& request) {
  // Nothing requests a stop on this local source, so the call runs to its end or to the first
  // error. No organization is suggested on this road either.
  std::stop_source own;
  auto plan = plan_mod_install(ctx, request, std::nullopt, own.get_token());
  if (!plan) return fail(std::move(plan.error()));
  return write_install_plan(*plan);
}

}  // namespace vlm::mod_installs
