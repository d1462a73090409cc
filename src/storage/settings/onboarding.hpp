// The first-run guide's two settings rows and the three flags the start screen derives from them.
#pragma once

#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::settings {

struct OnboardingFlags {
  bool onboarding_completed = false;
  bool is_first_run = false;
  bool resume_onboarding = false;

  bool operator==(const OnboardingFlags&) const = default;
};

// Records that the guide was started; repeating it changes nothing. Takes the lock.
Status mark_onboarding_in_progress(const db::ManagerDb& db);

// The settings query of the bootstrap state, on a connection whose lock the caller holds:
// completed is the stored "onboarding_completed" (false without a row; a row that is not a JSON
// boolean is a Json error); first run = not completed and no game registered; resume = not
// completed and the guide was started.
Result<OnboardingFlags> read_onboarding_flags(db::Connection& conn);

}  // namespace vlm::settings
