/*
 * Builds the agent's view of skills from two origins: built-in texts, parsed on each call, and
 * stored rows, which are reconciled and then checked as plug-in or standalone. A failed check of a
 * stored row travels up as an error to load_plugin_skill, which turns it into an issue on the
 * entry; failed reconciliations and record reads end the call instead. Listing and lookup take the
 * skills lock first, then the file-transaction lock, and hold the database guard just for single
 * queries.
 */
#include "agent/skills/skill_list.hpp"

#include "games/adapters/skill_markdown.hpp"
#include "games/adapters/validate.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::agent {
namespace {

// The one plug-in source check_plugin_skill accepts; a row with another value is denied even when
// its paths match.
constexpr std::string_view kPluginSource = "external";
constexpr std::string_view kSkillFileName = "SKILL.md";

// Until the plug-in subsystem supplies its checks, nothing can vouch for a stored skill's files.
AppError checks_unavailable() { return AppError::unsupported("Skill 完整性校验尚不可用"); }

// An empty optional means no plug-in has this slug, which sends the skill down the standalone
// path. A failed query is an error and must not be taken for that. The guard ends on return,
// before a check callback runs.
Result<std::optional<PluginSkillRow>> read_plugin_row(const db::ManagerDb& db, const std::string& slug) {
  auto guard = db.lock();
  return guard->query_optional(
      "SELECT source,install_path,adapter_json,validated,enabled FROM plugins WHERE slug=?1", {slug},
      [](const db::Row& row) -> Result<PluginSkillRow> {
        auto source = row.get<std::string>(0);
        auto install_path = row.get<std::string>(1);
        auto adapter_json = row.get<std::string>(2);
        auto validated = row.get<bool>(3);
        auto enabled = row.get<bool>(4);
        if (!source) return fail(std::move(source.error()));
        if (!install_path) return fail(std::move(install_path.error()));
        if (!adapter_json) return fail(std::move(adapter_json.error()));
        if (!validated) return fail(std::move(validated.error()));
        if (!enabled) return fail(std::move(enabled.error()));
        return PluginSkillRow{std::move(*source), std::move(*install_path), std::move(*adapter_json), *validated, *enabled};
      });
}

// A plug-in skill: the skill row must point at the package's SKILL.md under the data root's
// plugins/games/<slug> and carry the plug-in's source; the package itself is the plug-in
// subsystem's to verify.
Result<VerifiedSkillText> check_plugin_skill(const SkillServices& services, SkillEntry& entry,
                                             const PluginSkillRow& plugin) {
  // Combined before the checks, so an entry that fails below shows it too: skill on and plug-in
  // off gives off.
  entry.enabled = entry.enabled && plugin.enabled;
  const std::filesystem::path expected_folder = services.data_root / "plugins" / "games" / entry.name;
  const std::filesystem::path install_path(plugin.install_path);
  // For the name "demo" the install path must be <data_root>/plugins/games/demo and the location
  // that folder's SKILL.md. The paths are compared as written, without touching the disk, so
  // another spelling of the same folder is a mismatch.
  if (install_path != expected_folder || std::filesystem::path(entry.location) != install_path / kSkillFileName ||
      entry.source != plugin.source) {
    return fail(AppError::conflict("插件 Skill 的位置/来源/校验状态不匹配"));
  }
  if (plugin.source != kPluginSource) return fail(AppError::denied("未知插件 Skill 来源"));
  // Set as soon as place and source agree. A failure above leaves the kind Unknown, which cannot
  // be switched at all; one below leaves Plugin, which can still be switched off.
  entry.kind = SkillKind::Plugin;
  if (!plugin.validated) return fail(AppError::denied("关联插件未通过完整性校验"));
  if (!services.checks->verify_plugin_package) return fail(checks_unavailable());
  return services.checks->verify_plugin_package(entry, plugin);
}

Result<VerifiedSkillText> check_standalone_skill(const SkillServices& services, SkillEntry& entry) {
  if (!services.checks->check_standalone_ownership) return fail(checks_unavailable());
  // Ownership comes before the kind for the same reason: a row that is not a standalone skill's
  // stays Unknown, while one whose document fails verification is still known as Standalone.
  if (auto ok = services.checks->check_standalone_ownership(entry); !ok) return fail(std::move(ok.error()));
  entry.kind = SkillKind::Standalone;
  if (!services.checks->verify_standalone_skill) return fail(checks_unavailable());
  return services.checks->verify_standalone_skill(entry);
}

Result<VerifiedSkillText> check_stored_skill(const SkillServices& services, SkillEntry& entry) {
  // The name becomes a folder name in check_plugin_skill, so it has to pass the slug rules first.
  if (auto ok = adapters::validate_adapter_slug(entry.name); !ok) return fail(std::move(ok.error()));
  auto plugin = read_plugin_row(services.db, entry.name);
  if (!plugin) return fail(std::move(plugin.error()));
  // The plug-in row alone decides the path. A skill that fails as a plug-in's is not tried again
  // as a standalone one.
  return *plugin ? check_plugin_skill(services, entry, **plugin) : check_standalone_skill(services, entry);
}

}  // namespace

// A built-in text that does not parse is an error here, not an issue on the entry, so it ends a
// whole listing.
Result<SkillEntry> load_system_skill_texts(const SystemSkill& skill, bool enabled) {
  auto parsed = adapters::parse_skill_markdown(skill.text, skill.name);
  if (!parsed) return fail(std::move(parsed.error()));
  return SkillEntry{.name = std::move(parsed->name),
                    .description = std::move(parsed->description),
                    .location = std::string(skill.location),
                    .source = "system",
                    .enabled = enabled,
                    .created_at = "",
                    .kind = SkillKind::System,
                    .valid = true,
                    .issues = {}};
}

// Kind, validity and issues are reset first, so nothing from the stored record can pass for a
// check result. The checks change `entry` in place and may have set its kind before failing. The
// recorded description survives a failure; success replaces it with the parsed one.
CheckedSkill load_plugin_skill(const SkillServices& services, SkillEntry entry) {
  entry.kind = SkillKind::Unknown;
  entry.valid = false;
  entry.issues.clear();
  auto checked = check_stored_skill(services, entry);
  if (!checked) {
    entry.issues.push_back(checked.error().display());
    return CheckedSkill{std::move(entry), std::nullopt};
  }
  entry.description = std::move(checked->description);
  entry.valid = true;
  return CheckedSkill{std::move(entry), std::move(checked->text)};
}

Result<std::unique_lock<std::mutex>> reconcile_stored_skills(const SkillServices& services) {
  if (services.checks->reconcile_plugin_deployments) {
    // Must run before the lock below, because this callback takes the file-transaction lock
    // itself.
    if (auto ok = services.checks->reconcile_plugin_deployments(); !ok) return fail(std::move(ok.error()));
  }
  auto transaction_lock = storage_location::lock_global_state();
  if (services.checks->reconcile_skills) {
    if (auto ok = services.checks->reconcile_skills(); !ok) return fail(std::move(ok.error()));
  }
  // An error return above drops the lock; success moves it to the caller.
  return transaction_lock;
}

// The caller must already hold the skills lock, which reconcile_skills relies on. The lock is
// moved out together with the skill, so row and files cannot be changed by another holder until
// the caller lets go.
Result<ReconciledSkill> load_reconciled_stored_skill(const SkillServices& services, std::string_view name) {
  auto transaction_lock = reconcile_stored_skills(services);
  if (!transaction_lock) return fail(std::move(transaction_lock.error()));
  auto record = get_skill_record(services.db, name);
  if (!record) return fail(std::move(record.error()));
  if (!*record) return fail(AppError::not_found(std::string(name)));
  return ReconciledSkill{std::move(*transaction_lock), load_plugin_skill(services, std::move(**record))};
}

Result<std::vector<SkillEntry>> list_agent_skills(const SkillServices& services) {
  auto skills_lock = lock_skill_state();
  auto transaction_lock = reconcile_stored_skills(services);
  if (!transaction_lock) return fail(std::move(transaction_lock.error()));
  // The lambda ends the database guard with the query, before the calls below are handed the same
  // database.
  auto names = [&] {
    auto guard = services.db.lock();
    return guard->query_all("SELECT name FROM skills ORDER BY name", {},
                            [](const db::Row& row) { return row.get<std::string>(0); });
  }();
  if (!names) return fail(std::move(names.error()));

  std::vector<SkillEntry> entries;
  for (const auto& skill : system_skills()) {
    auto enabled = is_system_skill_enabled(services.db, skill.name);
    if (!enabled) return fail(std::move(enabled.error()));
    auto entry = load_system_skill_texts(skill, *enabled);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  for (const auto& name : *names) {
    // A system skill always wins over a stored row of its name.
    if (match_system_skill_name(name) != nullptr) continue;
    auto record = get_skill_record(services.db, name);
    if (!record) return fail(std::move(record.error()));
    // A name that was listed a moment ago but has no record now fails the listing rather than
    // being skipped.
    if (!*record) return fail(AppError::not_found(name));
    entries.push_back(load_plugin_skill(services, std::move(**record)).entry);
  }
  return entries;
}

Result<CheckedSkill> check_named_skill(const SkillServices& services, std::string_view name) {
  auto skills_lock = lock_skill_state();
  if (auto ok = adapters::validate_adapter_slug(name); !ok) return fail(std::move(ok.error()));
  // A built-in name is settled here, without reconciling or taking the file-transaction lock.
  if (const auto* skill = match_system_skill_name(name)) {
    auto enabled = is_system_skill_enabled(services.db, name);
    if (!enabled) return fail(std::move(enabled.error()));
    auto entry = load_system_skill_texts(*skill, *enabled);
    if (!entry) return fail(std::move(entry.error()));
    return CheckedSkill{std::move(*entry), std::string(skill->text)};
  }
  auto reconciled = load_reconciled_stored_skill(services, name);
  if (!reconciled) return fail(std::move(reconciled.error()));
  // Only the skill leaves; the file-transaction lock is released with `reconciled`, so the answer
  // is a snapshot.
  return std::move(reconciled->skill);
}

Result<skills::SkillDetail> read_skill_detail(const SkillServices& services, std::string_view name) {
  auto checked = check_named_skill(services, name);
  if (!checked) return fail(std::move(checked.error()));
  // The missing text decides, not the enabled flag: a disabled skill that passed its checks is
  // still readable. load_plugin_skill records one issue, so the message is normally that text
  // alone.
  if (!checked->text) {
    std::string issues;
    for (const auto& issue : checked->entry.issues) {
      if (!issues.empty()) issues += "; ";
      issues += issue;
    }
    return fail(AppError::denied(std::move(issues)));
  }
  return skills::SkillDetail{std::move(checked->entry), std::move(*checked->text)};
}

}  // namespace vlm::agent
