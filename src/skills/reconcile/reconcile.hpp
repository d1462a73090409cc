// Reconciliation of the skills table with the standalone skill deployments: for every name that
// has deployment rows, a document owned by a committed, verified install is registered; a
// document missing because of a committed, verified uninstall whose trash entry still holds the
// same text is switched off; anything else is switched off where the name is still this
// workflow's, and reported. Rows are inserted and switched, never deleted; nothing on disk
// changes. Names without deployment rows (built-in and package skills) are not looked at.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "files/transaction/context.hpp"

namespace vlm::skills {

inline constexpr std::string_view kUnverifiedSkillCode = "unverified_skill";

struct SkillReconciliationIssue {
  std::string name;
  std::string code;
  std::string message;

  bool operator==(const SkillReconciliationIssue&) const = default;
};

struct SkillReconciliation {
  std::vector<std::string> registered;
  std::vector<std::string> disabled;
  std::vector<std::string> uninstalled;
  std::vector<SkillReconciliationIssue> issues;

  bool operator==(const SkillReconciliation&) const = default;
};

// One pass over the names of the deployment rows, in byte order. The caller holds the skills lock
// and then the file-transaction lock; the database lock is taken per statement. Only a failure to
// read the rows or to switch a row off ends the run; everything else is an issue of its name.
Result<SkillReconciliation> reconcile_skills(const transaction::TransactionContext& ctx);

// reconcile_skills under the skills lock, then the file-transaction lock.
Result<SkillReconciliation> reconcile_skills_locked(const transaction::TransactionContext& ctx);

// Switches the standalone row of `name` off; whether a row changed.
Result<bool> disable_external_skill(const transaction::TransactionContext& ctx, std::string_view name);

}  // namespace vlm::skills

template <>
struct vlm::json::Record<vlm::skills::SkillReconciliationIssue> {
  using T = vlm::skills::SkillReconciliationIssue;
  static constexpr std::string_view name = "SkillReconciliationIssue";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("code", &T::code), field("message", &T::message)};
};

template <>
struct vlm::json::Record<vlm::skills::SkillReconciliation> {
  using T = vlm::skills::SkillReconciliation;
  static constexpr std::string_view name = "SkillReconciliation";
  static constexpr auto fields = std::tuple{field("registered", &T::registered), field("disabled", &T::disabled),
                                            field("uninstalled", &T::uninstalled), field("issues", &T::issues)};
};
