// The organisation jobs of installs: one row per install in `mod_organization_jobs`, created when
// an install transaction commits (inside that commit's database transaction) or by the backfill,
// and moved on by the organiser: rescheduled with back-off, given up, or finished with a stored
// result. Every write of a pass is guarded by the job as it was selected, so a stale pass changes
// nothing. Operations run on the connection their caller holds under the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "files/transaction/hooks.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mod_organizer {

inline constexpr std::string_view kOrganizeSkillName = "system-mod-organize";
inline constexpr std::int64_t kFirstDelaySeconds = 15;
inline constexpr std::int64_t kMaxDelaySeconds = 3600;
inline constexpr std::string_view kUntrustedResultText = "整理结果缺少可信名称或有效标签";
inline constexpr std::string_view kInvalidTagText = "整理结果包含无效标签";
inline constexpr std::string_view kOnlyOtherText = "仅有其他分类时缺少有效整理信息";

// A selected job pass: the fields that guard every later write, and the organiser input.
struct OrganizationJob {
  std::string install_id;
  std::string game_id;
  std::string locale;
  nlohmann::json input;
  std::int64_t attempts = 0;
};

// The organiser's accepted reply form: a display name and tags as the model gave them.
struct OrganizedReply {
  std::string display_name;
  std::vector<std::string> tags;
};

// Whether "system-mod-organize" is on: no preference table or no row means on.
Result<bool> read_system_skill_preference(db::Connection& conn);
// The next due job of a present install with its organiser input (every text through the safety
// rules; at most 24 file paths, 16 assigned and 40 game tags), or none. Writes nothing.
Result<std::optional<OrganizationJob>> next_due_organization_job(db::Connection& conn);
// The delay after a failed pass with `attempts` before it: min(15 * 2^min(attempts, 8), 3600).
std::int64_t reschedule_delay_seconds(std::int64_t attempts);
// The pass guard: the skill is on and the job is still exactly the selected pending pass, due now,
// of a present install of its game.
Result<bool> organization_job_is_due(db::Connection& conn, const OrganizationJob& job);
// Counts the failed pass (the count stops at 9) and makes the job due again after its delay; a job
// is never given up for its failures, it is retried hourly for as long as it stays pending.
Status reschedule_organization_job(db::Connection& conn, const OrganizationJob& job);
Status mark_organization_unavailable(db::Connection& conn, const OrganizationJob& job);
// True: stored and the job done; false: the pass is no longer due, nothing changed. Refused
// results are Invalid errors and change nothing.
Result<bool> store_organizer_result(db::Connection& conn, const OrganizationJob& job, const OrganizedReply& reply);

// Gives the install committed by `transaction_id` its job, first display name and first tags.
// True when a job was created. Runs inside the caller's transaction.
Result<bool> schedule_install_organization(db::Connection& conn, std::string_view transaction_id);
// Jobs for present installs that have none and do not already look organised; all or none.
Status backfill_organization_jobs(const db::ManagerDb& db);

// The engine's commit hook: schedules organisation in a savepoint of the commit's transaction. A
// failure is rolled back to the savepoint and logged; the commit itself stands, without a job.
transaction::CommitHook organization_commit_hook();

}  // namespace vlm::mod_organizer
