/*
 * Reads one `skills` row by name into a record, gives a kind its text, and hands out the one mutex
 * behind the skills lock. The row read takes only the database lock, so a caller that also needs
 * the skills lock must take it first.
 */
#include "skills/records/skill_record.hpp"

namespace vlm::skills {

// The enumerator's number indexes the name table, so both must keep the same order: Plugin is 1
// and gives "plugin".
std::string_view skill_kind_text(SkillKind kind) { return json::Enum<SkillKind>::names[static_cast<int>(kind)]; }

std::unique_lock<std::mutex> lock_skill_state() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

Result<std::optional<SkillRecord>> get_skill_record(const db::ManagerDb& db, std::string_view name) {
  auto guard = db.lock();
  return guard->query_optional(
      "SELECT name,description,location,source,enabled,created_at FROM skills WHERE name=?1", {std::string(name)},
      [](const db::Row& row) -> Result<SkillRecord> {
        SkillRecord record;
        std::string* texts[] = {&record.name, &record.description, &record.location, &record.source};
        // Columns 0 to 3 follow the SELECT list, and `texts` must keep that order.
        for (int i = 0; i < 4; ++i) {
          auto text = row.get<std::string>(i);
          if (!text) return fail(std::move(text.error()));
          *texts[i] = std::move(*text);
        }
        auto enabled = row.get<bool>(4);
        if (!enabled) return fail(std::move(enabled.error()));
        auto created_at = row.get<std::string>(5);
        if (!created_at) return fail(std::move(created_at.error()));
        record.enabled = *enabled;
        record.created_at = std::move(*created_at);
        return record;
      });
}

}  // namespace vlm::skills
