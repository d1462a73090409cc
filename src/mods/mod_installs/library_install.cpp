/*
 * Plans the installation of one library entry and records it as a planned install.
 * plan_library_install works in two phases: a preview without a lock reads the Inputs and maps the
 * payload to destinations, then a commit phase under the file-transaction lock reads the Inputs
 * again and stops if they differ. Mapping has two roads, adapter rules (with an automatic FOMOD
 * selection as a variant) and approved mappings, and both deliver a Mapped. The commit turns that
 * into checked copy operations, a manifest and metadata, and stores them in one database
 * transaction.
 */
#include "mods/mod_installs/library_install.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/transaction/plan.hpp"
#include "games/registry/game_record.hpp"
#include "mods/install_library/archive_inspection.hpp"
#include "mods/install_library/copy_plan.hpp"
#include "mods/install_library/install_loads.hpp"
#include "mods/install_library/install_root.hpp"
#include "mods/install_library/install_targets.hpp"
#include "mods/install_library/payload_cache.hpp"
#include "mods/install_library/payload_kind.hpp"
#include "mods/install_library/reviewed_mappings.hpp"
#include "mods/install_library/rule_candidates.hpp"
#include "mods/installs/active_install.hpp"
#include "mods/installs/archive_rules.hpp"
#include "mods/installs/file_ownership.hpp"
#include "mods/mod_installs/payload_checks.hpp"
#include "mods/mod_installs/planned_install.hpp"
#include "records/adapter.hpp"
#include "storage/app_locale/app_locale.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;
using install_library::CheckedMappings;
using install_library::LibraryInstallEntry;

constexpr std::string_view kManualModType = "manual";

constexpr std::string_view kMappingsWithTypeWarning = "安装使用显式文件映射；必须核对作者说明、选项、加载顺序及依赖";
constexpr std::string_view kMappingsWithoutTypeWarning =
    "未选择适配包安装规则；只按审核过的作者文件映射相对于已登记游戏根目录安装";
constexpr std::string_view kFomodWarning = "已从验证过的 FOMOD 配置生成确定性文件映射，仍需审核";

constexpr std::string_view kFomodRoadText = "FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名";
constexpr std::string_view kFomodNeedsUserText = "FOMOD 需要用户选择；请先审核配置与文件映射";
constexpr std::string_view kNoSingleRuleText =
    "此 Mod 未匹配到唯一的适配包自动安装规则。请按作者说明使用 mode=approvedMappings 提交逐文件映射，或明确选择 FOMOD "
    "安装选项";
constexpr std::string_view kFolderNameNeededText = "归档根部是模组内容，请指定 folderName";

#ifdef VLM_TEST_BUILD
std::function<void(LibraryPlanStage)>& plan_hook() {
  static std::function<void(LibraryPlanStage)> hook;
  return hook;
}
#endif

void reach_stage([[maybe_unused]] LibraryPlanStage stage) {
#ifdef VLM_TEST_BUILD
  if (plan_hook()) plan_hook()(stage);
#endif
}

AppError config_changed() { return AppError::conflict(std::string(kLibraryConfigChangedText)); }

// What the plan is built on; read once without a lock and again under it.
struct Inputs {
  LibraryInstallEntry entry;
  games::GameRecord game;
  std::optional<records::GameAdapter> adapter;
  std::optional<records::ModType> mod_type;
  fs::path install_root;
};

// Any mode other than the adapter one has to be ApprovedMappingsMode, because std::get throws on a
// mismatch.
std::optional<std::string> requested_mod_type(const records::LibraryInstallMode& mode) {
  if (const auto* adapter = std::get_if<records::AdapterInstallMode>(&mode)) return adapter->mod_type;
  return std::get<records::ApprovedMappingsMode>(mode).mod_type;
}

// Each read feeds the next: the game selects the adapter, the adapter the mod type, and all three
// the install root. Both phases of plan_library_install go through here, so the values they
// compare come from the same steps.
Result<Inputs> read_inputs(const transaction::TransactionContext& ctx, const records::LibraryInstallRequest& request) {
  auto entry = install_library::load_library_entry_for_install(ctx.paths, ctx.db, request.game_id, request.artifact_id);
  if (!entry) return fail(std::move(entry.error()));
  auto game = games::load_registered_game_locked(ctx.db, request.game_id);
  if (!game) return fail(std::move(game.error()));
  auto adapter = install_library::load_game_adapter_for_install(ctx.db, *game);
  if (!adapter) return fail(std::move(adapter.error()));
  auto mod_type = install_library::find_adapter_mod_type(*adapter, requested_mod_type(request.mode));
  if (!mod_type) return fail(std::move(mod_type.error()));
  auto root = install_library::resolve_install_root(ctx.paths, ctx.db, *game, *adapter, *mod_type);
  if (!root) return fail(std::move(root.error()));
  return Inputs{std::move(*entry), std::move(*game), std::move(*adapter), std::move(*mod_type), std::move(*root)};
}

// Two absent adapters are equal and one absent adapter is a difference; otherwise the serialized
// texts decide, so a change in any serialized field counts.
bool same_adapter(const std::optional<records::GameAdapter>& a, const std::optional<records::GameAdapter>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || records::game_adapter_to_text(*a) == records::game_adapter_to_text(*b);
}

// The mappings the plan installs and what it leaves out of the archive.
struct Mapped {
  CheckedMappings mappings;
  std::vector<std::string> ignored;
  // Chooses in the commit between the payload cache and the payload file itself as the source of
  // the copies.
  bool archive_source = false;
  // Kept past the mapping because the commit passes its listing to the payload cache; an archive
  // source without it is refused there.
  std::optional<install_library::LibraryArchiveInspection> preview;
};

// The archive members that no mapping reads.
std::vector<std::string> unmapped_members(const install_library::LibraryArchiveInspection& preview,
                                          const CheckedMappings& mappings) {
  // Views into the strings of mappings, valid for this call. Matching is exact: with members a.pak
  // and readme.txt and one mapping that reads a.pak, readme.txt is returned.
  std::set<std::string_view> sources;
  for (const auto& [destination, source] : mappings) sources.insert(source);
  std::vector<std::string> ignored;
  for (const auto& member : preview.archive.members) {
    if (!sources.contains(member)) ignored.push_back(member);
  }
  return ignored;
}

// The common end of the FOMOD and approved roads. Without a preview the validation gets no member
// list and ignored stays empty.
Result<Mapped> map_reviewed(const LibraryInstallEntry& entry, bool archive_source,
                            std::optional<install_library::LibraryArchiveInspection> preview,
                            const std::vector<records::ManualMapping>& mappings, const std::stop_token& cancel) {
  std::optional<installs::MemberPaths> members;
  if (preview) members = preview->archive.members;
  auto checked = install_library::validate_reviewed_mappings(entry, archive_source, members, mappings, cancel);
  if (!checked) return fail(std::move(checked.error()));
  Mapped mapped{std::move(*checked), {}, archive_source, std::move(preview)};
  // Read through mapped, because the parameter was moved from and a moved-from optional still
  // tests true.
  if (mapped.preview) mapped.ignored = unmapped_members(*mapped.preview, mapped.mappings);
  return mapped;
}

Result<Mapped> map_adapter_mode(const Inputs& inputs, const records::AdapterInstallMode& mode,
                                std::vector<std::string>& warnings, const std::stop_token& cancel) {
  if (mode.folder_name) {
    if (auto ok = installs::validate_single_file_name(*mode.folder_name); !ok) return fail(std::move(ok.error()));
  }
  const auto rules = installs::select_archive_rules(*inputs.adapter, inputs.mod_type->id);
  const bool fomod = mode.fomod_selection.has_value();
  // A FOMOD selection brings its own destinations, so it excludes a folder name, and the mod type
  // with its rules must take the FOMOD road.
  if (fomod && (mode.folder_name || !install_library::uses_fomod_install_road(inputs.mod_type->id, rules))) {
    return fail(AppError::invalid(std::string(kFomodRoadText)));
  }
  auto archive = install_library::is_library_payload_archive(inputs.entry);
  if (!archive) return fail(std::move(archive.error()));
  std::optional<install_library::LibraryArchiveInspection> preview;
  // A FOMOD request inspects the payload even if it was not classed as an archive; a plain file
  // under ordinary rules leaves preview empty.
  if (*archive || fomod) {
    auto read = install_library::inspect_library_archive(inputs.entry, false, fomod, cancel);
    if (!read) return fail(std::move(read.error()));
    preview = std::move(*read);
  }

  if (fomod) {
    // There are two levels to test: an empty fomod means there is none to use, while a filled one
    // can still hold an error, whose text is passed on.
    if (!preview || !preview->fomod) return fail(install_library::no_usable_fomod_error());
    if (!*preview->fomod) return fail(AppError::invalid(preview->fomod->error().text()));
    const auto& selection = (*preview->fomod)->automatic_selection;
    // With any status other than Safe the choice is left to the user and the selection's mappings
    // are not used.
    if (selection.status != fomod::SelectionStatus::Safe) {
      return fail(AppError::unsupported(std::string(kFomodNeedsUserText)));
    }
    // Rewritten as manual mappings so that they pass the same validation as reviewed ones.
    std::vector<records::ManualMapping> mappings;
    for (const auto& mapping : selection.mappings) mappings.push_back({mapping.source, mapping.destination});
    warnings.emplace_back(kFomodWarning);
    return map_reviewed(inputs.entry, true, std::move(preview), mappings, cancel);
  }

  std::optional<install_library::ArchiveMembers> members;
  if (preview) members = preview->archive;
  auto candidates = install_library::collect_adapter_rule_candidates(inputs.entry, members, inputs.mod_type->extensions,
                                                                     rules, mode.folder_name);
  if (!candidates) return fail(std::move(candidates.error()));
  // None and several fail alike. With two matching candidates the first is not picked, as the
  // result would then depend on candidate order.
  if (candidates->size() != 1) return fail(AppError::unsupported(std::string(kNoSingleRuleText)));
  auto& candidate = candidates->front();
  if (candidate.requires_folder_name) return fail(AppError::invalid(std::string(kFolderNameNeededText)));
  return Mapped{std::move(candidate.mappings), std::move(candidate.ignored), candidate.archive, std::move(preview)};
}

Result<Mapped> map_approved_mode(const Inputs& inputs, const records::ApprovedMappingsMode& mode,
                                 std::vector<std::string>& warnings, const std::stop_token& cancel) {
  // The request's source kind decides here, not a look at the payload as in map_adapter_mode.
  const bool archive_source = mode.source_kind == records::LibrarySourceKind::Archive;
  std::optional<install_library::LibraryArchiveInspection> preview;
  if (archive_source) {
    auto read = install_library::inspect_library_archive(inputs.entry, false, false, cancel);
    if (!read) return fail(std::move(read.error()));
    preview = std::move(*read);
  }
  warnings.emplace_back(inputs.mod_type ? kMappingsWithTypeWarning : kMappingsWithoutTypeWarning);
  return map_reviewed(inputs.entry, archive_source, std::move(preview), mode.mappings, cancel);
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_library_plan_hook_for_tests(std::function<void(LibraryPlanStage)> hook) { plan_hook() = std::move(hook); }
#endif

Result<InstallPlan> plan_library_install(const transaction::TransactionContext& ctx,
                                         const records::LibraryInstallRequest& request,
                                         const std::optional<mod_organizer::OrganizationSuggestion>& organization,
                                         std::stop_token cancel) {
  // Preview, without a lock.
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  auto first = read_inputs(ctx, request);
  if (!first) return fail(std::move(first.error()));
  std::vector<std::string> warnings{std::string(kLibraryIntegrityWarning)};
  if (first->mod_type && first->adapter) {
    warnings.push_back(first->mod_type->notes);
    warnings.push_back(first->adapter->load_order.notes);
  }
  const auto* adapter_mode = std::get_if<records::AdapterInstallMode>(&request.mode);
  // Mapping is done once, before the lock, and reused in the commit. It may be reused there
  // because the comparison below shows that its inputs are unchanged.
  auto mapped = adapter_mode
                    ? map_adapter_mode(*first, *adapter_mode, warnings, cancel)
                    : map_approved_mode(*first, std::get<records::ApprovedMappingsMode>(request.mode), warnings, cancel);
  if (!mapped) return fail(std::move(mapped.error()));
  reach_stage(LibraryPlanStage::BeforeCommit);

  // Commit, under the file-transaction lock: everything the preview relied on, read again.
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  // Held in a local until the function returns, so the checks below and the final insert happen
  // under one lock.
  auto lock = storage_location::lock_global_state();
  // Asked again because the caller may have cancelled during the wait for the lock.
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  if (auto ok = installs::require_no_active_library_install(ctx.db, request.game_id, first->entry.entry_id); !ok) {
    return fail(std::move(ok.error()));
  }
  auto again = read_inputs(ctx, request);
  if (!again) return fail(std::move(again.error()));
  // Covers what the mapping and the targets were derived from. The mod type is not compared
  // itself: it is looked up by the same request in an adapter just shown to be equal. Other game
  // fields, such as the name, may differ, and the fresh values are used from here on.
  if (again->entry != first->entry || again->game.root_path != first->game.root_path ||
      !same_adapter(again->adapter, first->adapter) || again->install_root != first->install_root) {
    return fail(config_changed());
  }
  const Inputs& inputs = *again;

  auto targets = install_library::check_install_targets(ctx.paths, ctx.db, inputs.install_root, mapped->mappings);
  if (!targets) return fail(std::move(targets.error()));
  std::vector<std::string> target_paths;
  for (const auto& target : *targets) target_paths.push_back(target.native());
  if (auto ok = installs::check_paths_against_other_installs(ctx.db, std::nullopt, std::nullopt, target_paths, std::nullopt);
      !ok) {
    return fail(std::move(ok.error()));
  }

  std::optional<StagedFiles> verified;
  transaction::PathList verified_paths;
  if (mapped->archive_source) {
    if (!mapped->preview) return fail(install_library::missing_verified_listing_error());
    auto cache = install_library::ensure_library_payload_cache(ctx.paths, inputs.entry, mapped->preview->listing, cancel);
    if (!cache) return fail(std::move(cache.error()));
    // The paths are copied out before the cache is moved into verified; the other order would
    // leave nothing to iterate.
    for (const auto& [path, digest] : *cache) verified_paths.push_back(path);
    verified = std::move(*cache);
  } else {
    verified_paths.push_back(inputs.entry.payload_path);
  }

  auto operations = install_library::build_library_copy_operations(mapped->mappings, *targets, inputs.entry,
                                                                   mapped->archive_source);
  if (!operations) return fail(std::move(operations.error()));
  const std::string summary = "从模组库安装 " + inputs.entry.name + " 到 " + inputs.game.name;
  auto plan = transaction::validate_library_plan(ctx, std::move(*operations), summary, verified_paths);
  if (!plan) return fail(std::move(plan.error()));
  if (auto ok = verify_plan_sources(*plan, inputs.entry.payload_path, verified); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_install_disk_space(*plan, inputs.install_root, cancel); !ok) return fail(std::move(ok.error()));

  reach_stage(LibraryPlanStage::BeforeFinalEntryRead);
  // The entry is read a third time, since the cache, source and space checks ran after the second
  // read. It must still equal the one the mapping was made from.
  auto last = install_library::load_library_entry_for_install(ctx.paths, ctx.db, request.game_id, request.artifact_id);
  if (!last) return fail(std::move(last.error()));
  if (*last != first->entry) return fail(AppError::conflict(std::string(kLibraryEntryChangedText)));

  // Built from the validated plan's entries, not from the mappings, so the manifest follows what
  // the plan holds.
  auto installed = install_library::library_plan_installed_files(plan->entries);
  if (!installed) return fail(std::move(installed.error()));

  const std::string mod_type = inputs.mod_type ? inputs.mod_type->id : std::string(kManualModType);
  // Without an adapter the slug and version are empty, and without a mod type so is the root; the
  // type itself is then recorded as manual.
  const records::InstallBinding binding{inputs.entry.entry_id,
                                        inputs.entry.sha256,
                                        mapped->archive_source ? records::LibrarySourceKind::Archive
                                                               : records::LibrarySourceKind::SingleFile,
                                        mod_type,
                                        inputs.adapter ? std::optional<std::string>(inputs.adapter->slug) : std::nullopt,
                                        inputs.adapter ? std::optional<std::string>(inputs.adapter->version) : std::nullopt,
                                        inputs.mod_type ? std::optional<std::string>(inputs.mod_type->root) : std::nullopt};
  nlohmann::json metadata = records::install_binding_value(binding);
  metadata["transactionId"] = plan->id;
  metadata["artifactPath"] = inputs.entry.payload_path.native();
  const auto& origin = inputs.entry.download_origin;
  metadata["sourceModId"] = origin ? nlohmann::json(origin->project_id) : nlohmann::json(nullptr);
  metadata["downloadOrigin"] = download_origin_value(origin);
  metadata["warnings"] = warnings;
  metadata["ignoredFiles"] = mapped->ignored;
  // Has to stay after the keys above and before dump: it receives the filled metadata object, and
  // a change made after dump would not reach the stored text.
  mod_organizer::prepare_install_organization(metadata, organization, app_locale::read_app_locale_locked(ctx.db));
  const std::string files_json = records::write_installed_files(*installed);
  const std::string metadata_json = metadata.dump();

  // Last cancellation point before the database is written; a payload cache filled above is not
  // undone here.
  if (auto ok = check_cancel(cancel); !ok) return fail(std::move(ok.error()));
  const std::string install_id = new_install_id();
  const PlannedInstallRow row{install_id,           inputs.game.id,         inputs.entry.name,
                              inputs.entry.version, inputs.entry.source_id, inputs.install_root,
                              files_json,           metadata_json};
  // What the insert writes is committed together or not at all. Immediate mode takes SQLite's
  // write lock at the start instead of at the first write.
  auto recorded = ctx.db.transaction(
      [&](db::Connection& conn) { return insert_planned_install(conn, *plan, transaction::kKindLibraryInstall, row); },
      db::Transaction::Mode::Immediate);
  if (!recorded) return fail(std::move(recorded.error()));
  // The plan, warnings and ignored files are moved out only now, because the insert and the
  // metadata above still had to read them.
  return InstallPlan{install_id,          inputs.game.id,      mod_type,
                     inputs.install_root, inputs.entry.sha256, origin,
                     std::move(*plan),    std::move(warnings), std::move(mapped->ignored)};
}

}  // namespace vlm::mod_installs
