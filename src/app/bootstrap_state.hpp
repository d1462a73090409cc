// The first thing the front end asks: where the data lives, whether the last data-root move or
// the start-up recovery failed, and whether onboarding has to start or resume. Reads only.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/storage_location.hpp"

namespace vlm::app {

struct BootstrapState {
  std::string data_root;
  std::optional<std::string> storage_migration_error;
  std::vector<std::string> recovered_transactions;
  std::optional<std::string> recovery_error;
  bool onboarding_completed = false;
  bool is_first_run = false;
  bool resume_onboarding = false;
};

// A data root as the front end shows it: an extended-length prefix before a drive letter is
// dropped, and one before a UNC share becomes the ordinary "\\server\share" form; anything else
// is returned unchanged. Pure.
std::string bootstrap_data_root_text(std::string_view root);

// The onboarding flags first (under the database lock for the one query), then the stored move
// failure (under the location's lock), then what start-up fixed in `state`.
Result<BootstrapState> load_bootstrap_state(const AppState& state, const db::ManagerDb& db,
                                            const storage_location::StorageLocation& location);

// get_bootstrap_state: the seven keys as compact JSON.
Result<std::string> get_bootstrap_state(const AppState& state, const db::ManagerDb& db,
                                        const storage_location::StorageLocation& location);

}  // namespace vlm::app

template <>
struct vlm::json::Record<vlm::app::BootstrapState> {
  using T = vlm::app::BootstrapState;
  static constexpr std::string_view name = "BootstrapState";
  static constexpr auto fields = std::tuple{field("dataRoot", &T::data_root),
                                            field("storageMigrationError", &T::storage_migration_error),
                                            field("recoveredTransactions", &T::recovered_transactions),
                                            field("recoveryError", &T::recovery_error),
                                            field("onboardingCompleted", &T::onboarding_completed),
                                            field("isFirstRun", &T::is_first_run),
                                            field("resumeOnboarding", &T::resume_onboarding)};
};
