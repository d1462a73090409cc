#include "storage/settings/onboarding.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "core/json/record.hpp"

namespace vlm::settings {
namespace {

constexpr std::string_view kMarkInProgressSql =
    "INSERT OR IGNORE INTO settings(key,value) VALUES('onboarding_in_progress','true')";
constexpr std::string_view kFlagsSql =
    "SELECT (SELECT value FROM settings WHERE key='onboarding_completed'), "
    "EXISTS(SELECT 1 FROM settings WHERE key='onboarding_in_progress'), EXISTS(SELECT 1 FROM games)";

}  // namespace

Status mark_onboarding_in_progress(const db::ManagerDb& db) {
  auto guard = db.lock();
  auto stmt = guard->prepare(kMarkInProgressSql);
  if (!stmt) return fail(std::move(stmt.error()));
  // The statement carries its values itself; a placeholder here would be a defect of the text.
  if (stmt->parameter_count() != 0) return fail(AppError::db("unexpected parameters in onboarding statement"));
  auto changed = stmt->execute({});
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Result<OnboardingFlags> read_onboarding_flags(db::Connection& conn) {
  using Row = std::tuple<std::optional<std::string>, bool, bool>;
  auto row = conn.query_one(kFlagsSql, {}, [](const db::Row& r) -> Result<Row> {
    auto stored = r.get<std::optional<std::string>>(0);
    if (!stored) return fail(std::move(stored.error()));
    auto in_progress = r.get<bool>(1);
    if (!in_progress) return fail(std::move(in_progress.error()));
    auto any_games = r.get<bool>(2);
    if (!any_games) return fail(std::move(any_games.error()));
    return Row{std::move(*stored), *in_progress, *any_games};
  });
  if (!row) return fail(std::move(row.error()));
  const auto& [stored, in_progress, any_games] = *row;

  bool completed = false;
  if (stored) {
    auto value = json::read_record<bool>(*stored);
    if (!value) return fail(std::move(value.error()));
    completed = *value;
  }
  return OnboardingFlags{completed, !completed && !any_games, !completed && in_progress};
}

}  // namespace vlm::settings
