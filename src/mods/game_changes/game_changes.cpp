/*
 * Renames a game, edits its launcher path, binds or unbinds its adapter, dismisses the conflicts
 * that block such changes, and removes the game. Renames, launcher edits, bindings and removals
 * share one pattern: a compute or validate step reads the current state, refuses what is not
 * allowed and returns a preview with a digest, without writing. The preview functions return that
 * result, and the executing functions run the same step again inside their transaction and refuse
 * if it differs from the approved one. Code that writes takes the global state lock first and then
 * an immediate transaction, so the checks and the write see the same rows.
 */
#include "mods/game_changes/game_changes.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/digest.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/time.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "games/actions/game_root_check.hpp"
#include "games/actions/launch.hpp"
#include "games/previews/launch_preview.hpp"
#include "games/previews/state_digest.hpp"
#include "games/registry/game_root.hpp"
#include "games/registry/registration.hpp"
#include "mods/installs/install_status.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::game_changes {

namespace {

constexpr std::string_view kBadDisplayNameText = "游戏名称去除首尾空白后不能为空，且不能含有控制字符";
constexpr std::string_view kRecoveryPendingText = "请先处理待恢复的文件事务";
constexpr std::string_view kRootChangedText = "已登记的游戏目录已改变";
constexpr std::string_view kConflictMissingText = "冲突不属于此游戏、已处理或不存在";
constexpr std::string_view kConflictAmbiguousText = "冲突 ID 不唯一，无法安全解除";
constexpr std::string_view kRecoveryNotDismissableText = "待恢复的文件事务不能解除，请先恢复事务";
constexpr std::string_view kUnverifiableNotDismissableText = "无法核对文件计划的游戏归属，不能解除";
constexpr std::string_view kApprovedNeedsConfirmText = "计划已批准，必须明确确认后才能解除";
// Returned when a guarded UPDATE does not change exactly one row, which means the plan left the
// status that was read for it.
constexpr std::string_view kPlanChangedText = "计划状态已变化，请刷新后重试";
constexpr std::string_view kApprovalBusyText = "审批正在初始化或已收到答复，请刷新后重试";
constexpr std::string_view kApprovalChangedText = "审批状态已变化，请刷新后重试";
constexpr std::string_view kRemovalBlockedText = "该游戏仍有待审批或待执行的计划，请先处理后再移除";
// Same condition as kRecoveryPendingText, an interrupted transaction of any game, but worded for
// removal; check_binding_change_settled uses the other text.
constexpr std::string_view kRemovalRecoveryText = "存在待恢复的文件事务，请先恢复后再移除游戏";
constexpr std::string_view kLauncherNotTextText = "启动程序路径包含无法表示的字符";

// ?4 is the status the caller read, so the row changes only if it still has it. The IN list also
// keeps a plan in any other state out of reach, whatever ?4 holds: such a call changes 0 rows.
constexpr std::string_view kDismissPlanSql =
    "UPDATE file_transactions SET status='failed', finished_at=?1, error=?2\n"
    "                 WHERE id=?3 AND status=?4 AND status IN ('planned','approved')";

// Every conversation that had the game in its workspace keeps the other ids in their order; it
// stays bound to a game only when exactly one is left.
constexpr std::string_view kLeaveWorkspacesSql =
    "WITH affected AS MATERIALIZED (SELECT c.id,(SELECT json_group_array(value) FROM (SELECT j.value FROM "
    "json_each(COALESCE(c.workspace_game_ids_json,'[]')) j WHERE j.value IS NOT ?1 ORDER BY j.key)) AS rest "
    "FROM conversations c WHERE c.game_id=?1 OR EXISTS(SELECT 1 FROM json_each(COALESCE(c.workspace_game_ids_json,"
    "'[]')) WHERE value=?1)) "
    "UPDATE conversations SET workspace_game_ids_json=(SELECT rest FROM affected WHERE affected.id=conversations.id),"
    "game_id=(SELECT CASE WHEN json_array_length(rest)=1 THEN json_extract(rest,'$[0]') END FROM affected "
    "WHERE affected.id=conversations.id) WHERE id IN (SELECT id FROM affected)";

// Covers the control characters below 0x20, then 0x7F and the range 0x80 to 0x9F. A space (0x20)
// passes, while a tab or line break inside a name is refused.
bool is_display_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Works on code points, not bytes, so multi-byte white space is trimmed whole and no character is
// cut in half.
std::string trim_white_space(std::string_view text) {
  const auto chars = util::code_points(text);
  // The kept range is [first, last). For "  Foo Bar " with its 10 characters, first stops at 2 and
  // last at 9, which leaves "Foo Bar" with its inner space. For blank text first reaches last, the
  // second loop does not run, and the result is empty.
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && util::is_white_space_char(chars[first])) ++first;
  while (last > first && util::is_white_space_char(chars[last - 1])) --last;
  // Re-encode the kept characters: the text was valid UTF-8 or each invalid byte stands for itself.
  std::string out;
  for (std::size_t i = first; i < last; ++i) util::append_utf8(out, chars[i]);
  return out;
}

// An immediate SQLite transaction takes the write lock at its start instead of at the first write.
// No other writer can therefore get in between the checks made in the callback and the statements
// that rely on them.
template <typename F>
auto in_immediate_transaction(const db::ManagerDb& db, F&& work) {
  return db.transaction(std::forward<F>(work), db::Transaction::Mode::Immediate);
}

// Reads by position, so the order must match the SELECT in compute_game_removal: name, root_path,
// created_at, slug, platform, adapter_slug, adapter_version.
Result<game_previews::RemovalState> read_removal_state(const db::Row& row) {
  game_previews::RemovalState state;
  for (auto [index, text] : {std::pair{0, &state.name}, std::pair{1, &state.root_path}, std::pair{2, &state.created_at},
                             std::pair{3, &state.slug}, std::pair{4, &state.platform}}) {
    auto value = row.get<std::string>(index);
    if (!value) return fail(std::move(value.error()));
    *text = std::move(*value);
  }
  // The two adapter columns are read as optional because unbinding an adapter sets both to NULL;
  // the five before them are read as plain strings.
  auto slug = row.get<std::optional<std::string>>(5);
  if (!slug) return fail(std::move(slug.error()));
  auto version = row.get<std::optional<std::string>>(6);
  if (!version) return fail(std::move(version.error()));
  state.adapter_slug = std::move(*slug);
  state.adapter_version = std::move(*version);
  return state;
}

Result<game_previews::RemovalUserRoot> read_user_root(const db::Row& row) {
  auto root_id = row.get<std::string>(0);
  if (!root_id) return fail(std::move(root_id.error()));
  auto path = row.get<std::string>(1);
  if (!path) return fail(std::move(path.error()));
  return game_previews::RemovalUserRoot{std::move(*root_id), std::move(*path)};
}

// Counts an install when its stored status is 'installed' or when the spliced-in status expression
// gives 'enabled' or 'partially_restored'. The parentheses matter: without them the OR would also
// count installs of other games.
Result<std::int64_t> count_active_installs(db::Connection& conn, std::string_view game_id) {
  std::string sql = "SELECT count(*) FROM installs WHERE game_id=?1 AND (status='installed' OR ";
  sql += installs::install_status_sql;
  sql += " IN ('enabled','partially_restored'))";
  return conn.query_scalar<std::int64_t>(sql, {game_id});
}

}  // namespace

// Returns the trimmed name, which callers must use in place of their input. The control character
// check runs after trimming, so one that counts as white space is dropped at the ends but refused
// in the middle.
Result<std::string> validate_display_name(std::string_view name) {
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty() || std::ranges::any_of(util::code_points(trimmed), is_display_control)) {
    return fail(AppError::invalid(std::string(kBadDisplayNameText)));
  }
  return trimmed;
}

// Yields Clear or Set, never Keep; a caller that wants the path left alone must build that edit
// itself. A missing value and "   " both give Clear. Any other text is passed on untrimmed for
// validate_launcher_path to judge.
LaunchPathEdit launch_path_edit(const std::optional<std::string>& value) {
  if (!value || trim_white_space(*value).empty()) return {LaunchPathEdit::Kind::Clear, {}};
  return {LaunchPathEdit::Kind::Set, *value};
}

// Works out the preview and the changed record together from one game record, so what the user
// approves and what is written come from the same code. The fingerprint flag adds the state of the
// root and launcher file to the digest, which is needed only when the preview will be compared.
Result<UpdatePlan> compute_game_update(const storage_location::ManagedRoots& roots, const games::GameRecord& game,
                                       const std::optional<std::string>& new_name, const LaunchPathEdit& edit,
                                       bool fingerprint) {
  std::string target_name = game.name;
  if (new_name) {
    auto trimmed = validate_display_name(*new_name);
    if (!trimmed) return fail(std::move(trimmed.error()));
    target_name = std::move(*trimmed);
  }
  // Compares the trimmed name. For a game called "Foo", a request for " Foo " is no rename, and
  // the automatic-name marker in the metadata stays.
  const bool renames = target_name != game.name;
  nlohmann::json metadata = nlohmann::json::parse(game.metadata.text);
  // Returns a pointer into metadata, or null if the key is absent or the metadata is no object.
  // The pointer does not survive an erase of that key, so values have to be copied out before the
  // metadata is edited.
  const auto member = [&](std::string_view key) -> const nlohmann::json* {
    if (!metadata.is_object()) return nullptr;
    const auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &*it;
  };
  // A stored path that is blank or not a string is shown as no path. The digest below takes the
  // stored value as it is instead.
  std::optional<std::string> current;
  if (const auto* stored = member("launchPath");
      stored != nullptr && stored->is_string() && !trim_white_space(stored->get_ref<const std::string&>()).empty()) {
    current = stored->get<std::string>();
  }

  std::optional<std::string> checked;
  std::string launcher_state(game_previews::kStateNull);
  if (edit.kind == LaunchPathEdit::Kind::Set) {
    auto path = game_actions::validate_launcher_path(roots, game.root_path, edit.path);
    if (!path) return fail(std::move(path.error()));
    // The path goes into the metadata, and nlohmann's dump() throws on a string that is not valid
    // UTF-8. Checking here turns that into an ordinary refusal.
    if (!util::is_valid_utf8(*path)) return fail(AppError::invalid(std::string(kLauncherNotTextText)));
    checked = std::move(*path);
    // Ties the digest to the root directory and the launcher file on disk as well as to the path
    // text. Without an approval nothing compares the digest, so the disk reads are skipped and
    // this element stays at kStateNull.
    if (fingerprint) {
      auto root = game_previews::require_path_identity(game.root_path);
      if (!root) return fail(std::move(root.error()));
      auto file = game_previews::fingerprint_launcher_file(*checked);
      if (!file) return fail(std::move(file.error()));
      launcher_state = game_previews::state_launcher_fingerprint({*root, *checked, std::move(*file)});
    }
  }

  const auto* stored_launcher = member("launchPath");
  const auto* automatic = member(games::kAutomaticNameKey);
  // These strings must be built before the metadata is changed below, since two of them come from
  // pointers into it. The automatic-name value counts only for a rename, because only then is it
  // erased; a change to it does not disturb an approval that just edits the launcher path.
  const std::string elements[] = {
      game_previews::state_text(game.id),
      game_previews::state_text(game.root_path),
      game_previews::state_text(game.created_at),
      game_previews::state_text(game.name),
      game_previews::state_text(target_name),
      stored_launcher != nullptr ? game_previews::state_value(*stored_launcher) : std::string(game_previews::kStateNull),
      json::write(edit),
      game_previews::state_optional_text(checked),
      launcher_state,
      renames && automatic != nullptr ? game_previews::state_value(*automatic) : std::string(game_previews::kStateNull)};

  // Checked only now, so a bad name or launcher path is reported before unusable metadata. Past
  // this point the metadata can be edited by key.
  if (!metadata.is_object()) return fail(AppError::invalid(std::string(games::kMetadataNotObjectText)));
  // checked is set only for a Set edit. Clear erases the key, and Keep reaches neither branch and
  // leaves the stored value untouched, even a blank one.
  if (checked) {
    metadata["launchPath"] = *checked;
  } else if (edit.kind == LaunchPathEdit::Kind::Clear) {
    metadata.erase("launchPath");
  }
  // An explicit rename ends the link between the name and the adapter. Without the marker,
  // validate_game_adapter_binding no longer replaces the name with the one a package supplies.
  if (renames) metadata.erase(std::string(games::kAutomaticNameKey));

  // For Clear the target path is empty because checked was never set; for Keep it repeats the
  // current path, and changes_launch_path tells the two apart.
  UpdatePlan plan;
  plan.preview = game_previews::UpdatePreview{.game_id = game.id,
                                              .game_name = game.name,
                                              .root_path = game.root_path,
                                              .target_game_name = target_name,
                                              .current_launch_path = current,
                                              .target_launch_path = edit.kind == LaunchPathEdit::Kind::Keep ? current
                                                                                                            : checked,
                                              .changes_launch_path = edit.kind != LaunchPathEdit::Kind::Keep,
                                              .launch_path_edit = edit,
                                              .state_sha256 = game_previews::game_state_digest(elements)};
  // Starts from the full record and replaces just the name and metadata, the only two values of it
  // that execute_game_update writes. target_name may be moved here because the preview already
  // holds its own copy.
  plan.game = game;
  plan.game.name = std::move(target_name);
  plan.game.metadata.text = metadata.dump();
  return plan;
}

Result<game_previews::UpdatePreview> preview_game_update(const db::ManagerDb& db,
                                                         const storage_location::ManagedRoots& roots,
                                                         std::string_view game_id,
                                                         const std::optional<std::string>& new_name,
                                                         const LaunchPathEdit& edit) {
  const auto global = storage_location::lock_global_state();
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto plan = compute_game_update(roots, *game, new_name, edit, true);
  if (!plan) return fail(std::move(plan.error()));
  return std::move(plan->preview);
}

// Without an approved preview the edit is validated and written directly. With one, the plan is
// computed again from the row as it is now, and any difference from the approved preview ends in a
// conflict before the UPDATE.
Result<games::GameRecord> execute_game_update(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                              std::string_view game_id, const std::optional<std::string>& name,
                                              const LaunchPathEdit& edit,
                                              const std::optional<game_previews::UpdatePreview>& approved) {
  const auto global = storage_location::lock_global_state();
  return in_immediate_transaction(db, [&](db::Connection& conn) -> Result<games::GameRecord> {
    auto game = games::load_registered_game(conn, game_id);
    if (!game) return fail(std::move(game.error()));
    auto plan = compute_game_update(roots, *game, name, edit, approved.has_value());
    if (!plan) return fail(std::move(plan.error()));
    if (approved && plan->preview != *approved) {
      return fail(AppError::conflict(std::string(game_previews::kApprovalChangedText)));
    }
    auto updated = conn.execute("UPDATE games SET name=?1,metadata_json=?2,updated_at=?3 WHERE id=?4",
                                {plan->game.name, plan->game.metadata.text, util::now_timestamp(), game_id});
    if (!updated) return fail(std::move(updated.error()));
    // Reads the row back so that the caller gets the record as stored, including the new
    // updated_at.
    return games::load_registered_game(conn, game_id);
  });
}

// Shared gate for binding and unbinding an adapter. Interrupted transactions are checked first and
// for all games, because has_pending_game_conflicts leaves them out. That second call can also
// fail with its own conflict, when ownership cannot be verified; blocked_text is used only for the
// ordinary case.
Status check_binding_change_settled(db::Connection& conn, std::string_view game_id, std::string_view game_root,
                                    std::string_view blocked_text) {
  auto interrupted = interrupted_transactions_exist(conn);
  if (!interrupted) return fail(std::move(interrupted.error()));
  if (*interrupted) return fail(AppError::conflict(std::string(kRecoveryPendingText)));
  auto pending = has_pending_game_conflicts(conn, game_id, game_root, GameChange::SelectAdapter);
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) return fail(AppError::conflict(std::string(blocked_text)));
  return {};
}

// Expects the package's match against resolved_root to be done already and writes nothing. The
// caller supplies a connection whose lock or transaction also covers the conflict check.
Result<GameAdapterBinding> validate_game_adapter_binding(db::Connection& conn, const games::GameRecord& game,
                                                         std::string_view resolved_root,
                                                         const games::AdapterBindingTarget& target,
                                                         const std::optional<std::string>& new_name) {
  std::optional<std::string> explicit_name;
  if (new_name) {
    auto trimmed = validate_display_name(*new_name);
    if (!trimmed) return fail(std::move(trimmed.error()));
    explicit_name = std::move(*trimmed);
  }
  const nlohmann::json metadata = nlohmann::json::parse(game.metadata.text);
  std::optional<std::string> automatic;
  if (metadata.is_object()) {
    const auto it = metadata.find(games::kAutomaticNameKey);
    // The package's name is taken only while the game still bears its automatic name. With marker
    // "Foo", name "Foo" and package name "Foo Deluxe", the target is "Foo Deluxe"; had the user
    // renamed the game to "My Foo", the marker would no longer match and the name would stay.
    if (it != metadata.end() && it->is_string() && it->get<std::string>() == game.name && target.package.game_name &&
        *target.package.game_name != game.name) {
      automatic = target.package.game_name;
    }
  }
  // A requested name wins over the package's. If there is neither, the target stays empty, meaning
  // the binding does not touch the name.
  const std::optional<std::string> target_name = explicit_name ? explicit_name : automatic;
  const bool uses_adapter_name = !explicit_name && automatic;
  // Containment in both directions means both paths name the same directory. It fails if the row's
  // root was changed after the adapter had been matched against resolved_root.
  if (!games::path_within(game.root_path, resolved_root) || !games::path_within(resolved_root, game.root_path)) {
    return fail(AppError::conflict(std::string(kRootChangedText)));
  }
  if (!metadata.is_object()) return fail(AppError::invalid(std::string(games::kMetadataNotObjectText)));
  if (auto settled = check_binding_change_settled(conn, game.id, game.root_path, kSelectAdapterBlockedText); !settled) {
    return fail(settled.error());
  }
  // The digest covers the row's identity, the exact bits of its confidence, the whole package and
  // the match, so any change of them invalidates an approval.
  nlohmann::ordered_json state = nlohmann::ordered_json::array();
  state.push_back(game.root_path);
  state.push_back(game.created_at);
  state.push_back(game.slug);
  state.push_back(game.platform);
  // A missing app id still takes its place as null, so the later elements do not shift.
  state.push_back(game.steam_app_id ? nlohmann::ordered_json(*game.steam_app_id) : nlohmann::ordered_json(nullptr));
  state.push_back(std::bit_cast<std::uint64_t>(game.confidence));
  state.push_back(nlohmann::ordered_json::parse(json::write(target.package)));
  state.push_back(nlohmann::ordered_json::parse(json::write(target.match)));
  // The package and the match keep the key order their records write.
  std::string text = state.dump();
  // The suffixes appear only when they apply. A rename taken from the adapter ends in ["Foo","Foo
  // Deluxe"]true, while the same rename requested by the user lacks the "true", so an approval of
  // one does not stand for the other.
  if (target_name) text += nlohmann::ordered_json::array({game.name, *target_name}).dump();
  if (uses_adapter_name) text += "true";

  // root_path holds the resolved root that was matched, whereas the digest covers the root as the
  // row stores it.
  GameAdapterBinding binding;
  binding.game_id = game.id;
  binding.game_name = game.name;
  binding.target_game_name = target_name;
  binding.uses_adapter_game_name = uses_adapter_name;
  binding.root_path = std::string(resolved_root);
  binding.current_adapter_slug = game.adapter_slug;
  binding.current_adapter_version = game.adapter_version;
  binding.target_adapter_slug = target.package.slug;
  binding.target_adapter_name = target.package.name;
  binding.target_adapter_version = target.package.version;
  binding.matched_markers = target.match.matched_markers;
  binding.missing_required_markers = target.match.missing_required_markers;
  binding.state_sha256 = util::sha256_hex_of_reader_range(text);
  return binding;
}

// Drops usesAdapterGameName when it is false, so the key appears only where the adapter supplies
// the name.
nlohmann::json write_game_adapter_binding(const GameAdapterBinding& binding) {
  nlohmann::json value = json::to_value(binding);
  if (!binding.uses_adapter_game_name) value.erase("usesAdapterGameName");
  return value;
}

Result<GameAdapterBinding> read_game_adapter_binding(const nlohmann::json& value) {
  return json::record_from_value<GameAdapterBinding>(value);
}

namespace {

// The game, its intact root and the package's match against it; the refusals in the order a
// binding checks them. The caller holds the file-transaction lock.
struct BindingInputs {
  // The path returned by the root check, not the stored text; validate_game_adapter_binding later
  // compares it with the row again.
  std::string root;
  games::AdapterBindingTarget target;
};

// The adapter match comes last because it needs the checked root. The game record itself is not
// handed back: callers load it again on the connection they validate with.
Result<BindingInputs> prepare_binding(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                      std::string_view game_id, std::string_view adapter_slug) {
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto root = game_actions::check_registered_game_root(roots, game->root_path);
  if (!root) return fail(std::move(root.error()));
  // A path without a parent is the root of a file system, which is refused as a game directory
  // before any matching is done in it.
  if (games::parent_path(*root).empty()) return fail(AppError::invalid(std::string(games::kFilesystemRootText)));
  auto target = games::apply_adapter_match(db, *root, adapter_slug);
  if (!target) return fail(std::move(target.error()));
  return BindingInputs{std::move(*root), std::move(*target)};
}

}  // namespace

Result<GameAdapterBinding> preview_game_adapter_binding(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                        std::string_view game_id, std::string_view adapter_slug,
                                                        const std::optional<std::string>& new_name) {
  const auto global = storage_location::lock_global_state();
  auto inputs = prepare_binding(db, roots, game_id, adapter_slug);
  if (!inputs) return fail(std::move(inputs.error()));
  // Taken only after prepare_binding, which is given the database rather than a connection. The
  // game is then read again so that validation and its conflict check use one locked connection.
  auto locked = db.lock();
  auto game = games::load_registered_game(locked.conn(), game_id);
  if (!game) return fail(std::move(game.error()));
  return validate_game_adapter_binding(locked.conn(), *game, inputs->root, inputs->target, new_name);
}

Result<games::GameRecord> set_game_adapter_locked(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                                  std::string_view game_id, std::string_view adapter_slug,
                                                  const PluginLockRunner& run_under_plugin_locks,
                                                  const std::optional<GameAdapterBinding>& approved) {
  // Optional step that runs to its end before the global lock is taken; an empty runner skips it.
  // If it fails, nothing of the binding has started.
  if (run_under_plugin_locks) {
    if (auto reconciled = run_under_plugin_locks(); !reconciled) return fail(reconciled.error());
  }
  const auto global = storage_location::lock_global_state();
  auto inputs = prepare_binding(db, roots, game_id, adapter_slug);
  if (!inputs) return fail(std::move(inputs.error()));
  // An approved automatic name is worked out again rather than taken as a request.
  std::optional<std::string> requested;
  // Passing the automatic name as a request would make validation treat it as explicit: the flag
  // would turn false, the digest would lose its "true", and the comparison with the approval would
  // fail. An explicit name is passed on unchanged.
  if (approved && !approved->uses_adapter_game_name) requested = approved->target_game_name;
  return in_immediate_transaction(db, [&](db::Connection& conn) -> Result<games::GameRecord> {
    // prepare_binding ran outside this transaction, so the row is loaded again here, and
    // validation checks its root against the prepared one before anything is written.
    auto fresh = games::load_registered_game(conn, game_id);
    if (!fresh) return fail(std::move(fresh.error()));
    auto binding = validate_game_adapter_binding(conn, *fresh, inputs->root, inputs->target, requested);
    if (!binding) return fail(std::move(binding.error()));
    if (approved && *binding != *approved) return fail(AppError::conflict(std::string(kAdapterBindingChangedText)));
    return games::update_game_record(conn, std::move(*fresh), inputs->target, requested);
  });
}

// Clears only the adapter slug and version; name, metadata and launcher path stay as they are.
Result<games::GameRecord> remove_game_adapter_locked(const db::ManagerDb& db, std::string_view game_id) {
  const auto global = storage_location::lock_global_state();
  return in_immediate_transaction(db, [&](db::Connection& conn) -> Result<games::GameRecord> {
    auto game = games::load_registered_game(conn, game_id);
    if (!game) return fail(std::move(game.error()));
    if (auto settled = check_binding_change_settled(conn, game_id, game->root_path, kUnbindAdapterBlockedText); !settled) {
      return fail(settled.error());
    }
    // The last condition leaves a game without an adapter alone, so its updated_at does not move.
    // In that case 0 rows change and the record read above is returned as it is.
    auto changed = conn.execute(
        "UPDATE games SET adapter_slug=NULL, adapter_version=NULL, updated_at=?1 WHERE id=?2 AND "
        "(adapter_slug IS NOT NULL OR adapter_version IS NOT NULL)",
        {util::now_timestamp(), game_id});
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return game;
    return games::load_registered_game(conn, game_id);
  });
}

// Passes true for interrupted transactions and no conflict id, so the list also holds entries that
// resolve_game_conflict_locked will refuse to dismiss. It reads under the database lock alone.
Result<std::vector<GameConflict>> list_game_conflicts_locked(const db::ManagerDb& db, std::string_view game_id,
                                                             GameChange change) {
  auto locked = db.lock();
  auto game = games::load_registered_game(locked.conn(), game_id);
  if (!game) return fail(std::move(game.error()));
  return collect_game_conflicts(locked.conn(), game_id, game->root_path, change, true, std::nullopt);
}

// Dismisses one conflict by marking it, never by deleting it: a file plan becomes 'failed' and an
// approval 'rejected'. The conflict is collected again inside the transaction, so an outdated list
// in the front end cannot decide what is changed.
Status resolve_game_conflict_locked(const db::ManagerDb& db, std::string_view game_id, std::string_view conflict_id,
                                    GameChange change, bool confirm_approved, const ApprovalRejecter& reject) {
  const auto global = storage_location::lock_global_state();
  return in_immediate_transaction(db, [&](db::Connection& conn) -> Status {
    auto game = games::load_registered_game(conn, game_id);
    if (!game) return fail(std::move(game.error()));
    auto found = collect_game_conflicts(conn, game_id, game->root_path, change, true, std::string(conflict_id));
    if (!found) return fail(std::move(found.error()));
    if (found->empty()) return fail(AppError::not_found(std::string(kConflictMissingText)));
    // Plans and approvals are looked up by the same id. If it matches more than one entry, there
    // is no telling which the user meant, and none is changed.
    if (found->size() > 1) return fail(AppError::conflict(std::string(kConflictAmbiguousText)));
    const GameConflict& conflict = found->front();
    if (conflict.blocker == ConflictBlocker::AwaitingRecovery) {
      return fail(AppError::conflict(std::string(kRecoveryNotDismissableText)));
    }
    if (conflict.blocker == ConflictBlocker::OwnershipUnverifiable) {
      return fail(AppError::conflict(std::string(kUnverifiableNotDismissableText)));
    }
    const std::string now = util::now_timestamp();
    // With recovery refused above, anything that is not an approval is a file plan. One that is
    // already approved needs confirm_approved; a 'planned' one does not.
    if (conflict.kind != "approval") {
      if (conflict.status == "approved" && !confirm_approved) {
        return fail(AppError::conflict(std::string(kApprovedNeedsConfirmText)));
      }
      // Uses the status that was just collected as the expected one. If the row no longer has it,
      // 0 rows change and the user is asked to refresh.
      auto changed = conn.execute(kDismissPlanSql, {now, kDismissedPlanText, conflict.id, conflict.status});
      if (!changed) return fail(std::move(changed.error()));
      if (*changed != 1) return fail(AppError::conflict(std::string(kPlanChangedText)));
      return {};
    }
    // Tells whether the conversation's side took the rejection. It stays false when the approval
    // has no conversation, when no rejecter was given, or when the rejecter answers false.
    bool handed_over = false;
    if (conflict.conversation_id && reject) {
      auto taken = reject(*conflict.conversation_id, conflict.id);
      if (!taken) return fail(std::move(taken.error()));
      handed_over = *taken;
    }
    // A running tool call that nobody took the rejection for may still be starting or already have
    // an answer, so its rows are left alone. If the call is not running, updating the rows is
    // enough.
    if (!handed_over && conflict.tool_call_running) return fail(AppError::conflict(std::string(kApprovalBusyText)));
    auto changed = conn.execute("UPDATE approvals SET status='rejected', resolved_at=?1 WHERE id=?2 AND status='pending'",
                                {now, conflict.id});
    if (!changed) return fail(std::move(changed.error()));
    if (*changed != 1) return fail(AppError::conflict(std::string(kApprovalChangedText)));
    // The tool call carries its own copy of the approval status, which has to follow. Unlike
    // above, a tool call that is no longer 'pending' is no error here; 0 changed rows are
    // accepted.
    if (conflict.tool_call_id) {
      auto marked = conn.execute(
          "UPDATE tool_calls SET approval_status='rejected' WHERE id=?1 AND approval_status='pending'",
          {*conflict.tool_call_id});
      if (!marked) return fail(std::move(marked.error()));
    }
    return {};
  });
}

// Makes the removal checks without writing, for both the preview and the removal itself. The
// refusals come in a fixed order: unknown game, active installs, interrupted transactions of any
// game, then open plans and approvals of this one.
Result<game_previews::RemovalPreview> compute_game_removal(db::Connection& conn, std::string_view game_id) {
  auto row = conn.query_optional(
      "SELECT name,root_path,created_at,slug,platform,adapter_slug,adapter_version FROM games WHERE id=?1", {game_id},
      read_removal_state);
  if (!row) return fail(std::move(row.error()));
  // The outer result reports a failed query, the inner optional a game that does not exist.
  if (!*row) return fail(AppError::not_found(std::string(games::kGameNotFoundPrefix) + std::string(game_id)));
  const game_previews::RemovalState& game = **row;
  auto active = count_active_installs(conn, game_id);
  if (!active) return fail(std::move(active.error()));
  if (*active > 0) {
    return fail(
        AppError::conflict("该游戏仍有 " + std::to_string(*active) + " 个已安装的 Mod，请先在游戏详情中卸载后再移除"));
  }
  auto interrupted = interrupted_transactions_exist(conn);
  if (!interrupted) return fail(std::move(interrupted.error()));
  if (*interrupted) return fail(AppError::conflict(std::string(kRemovalRecoveryText)));
  auto pending = has_pending_game_conflicts(conn, game_id, game.root_path, GameChange::Remove);
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) return fail(AppError::conflict(std::string(kRemovalBlockedText)));
  // The fixed order by root_id gives the same set of roots the same list each time, so the
  // comparison with an approved preview does not fail over row order.
  auto roots = conn.query_all("SELECT root_id,path FROM game_user_roots WHERE game_id=?1 ORDER BY root_id", {game_id},
                              read_user_root);
  if (!roots) return fail(std::move(roots.error()));
  // The digest is given the whole row state, including creation time, platform and adapter, which
  // the preview has no fields of its own for.
  return game_previews::RemovalPreview{.game_id = std::string(game_id),
                                       .game_name = game.name,
                                       .root_path = game.root_path,
                                       .user_roots = *roots,
                                       .state_sha256 = game_previews::removal_state_digest(game_id, game, *roots)};
}

Result<game_previews::RemovalPreview> preview_game_removal_locked(const db::ManagerDb& db, std::string_view game_id) {
  const auto global = storage_location::lock_global_state();
  auto locked = db.lock();
  return compute_game_removal(locked.conn(), game_id);
}

Status remove_game_locked(const db::ManagerDb& db, std::string_view game_id,
                          const std::optional<game_previews::RemovalPreview>& approved) {
  const auto global = storage_location::lock_global_state();
  return in_immediate_transaction(db, [&](db::Connection& conn) -> Status {
    auto removal = compute_game_removal(conn, game_id);
    if (!removal) return fail(std::move(removal.error()));
    // A user root added since the preview is enough to make the two differ, and the game then
    // stays until the removal is approved again.
    if (approved && *removal != *approved) {
      return fail(AppError::conflict(std::string(game_previews::kApprovalChangedText)));
    }
    // Dependent rows are handled before the game row goes, all in one transaction. In the
    // workspace step, removing "a" from ["a","b"] leaves ["b"] and binds the conversation to "b";
    // from ["a","b","c"] two ids remain, and game_id becomes NULL.
    for (const std::string_view sql : {std::string_view("DELETE FROM game_user_roots WHERE game_id=?1"), kLeaveWorkspacesSql,
                                       std::string_view("DELETE FROM games WHERE id=?1")}) {
      if (auto done = conn.execute(sql, {game_id}); !done) return fail(std::move(done.error()));
    }
    return {};
  });
}

}  // namespace vlm::game_changes
