/*
 * Gathers the start-up answer for the front end and writes it as JSON. The onboarding flags, the
 * stored move failure and the data-root text are read in turn, and the first read that fails ends
 * the call with its error.
 */
#include "app/bootstrap_state.hpp"

#include "core/json/record.hpp"
#include "core/util/ascii_text.hpp"
#include "storage/settings/onboarding.hpp"

namespace vlm::app {
namespace {

constexpr std::string_view kExtendedPrefix = "\\\\?\\";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Drops the four-character prefix only where an ordinary absolute path remains: \\?\C:\data gives
// C:\data, while \\?\C: has no backslash after the colon and stays whole.
std::string bootstrap_data_root_text(std::string_view root) {
  if (!root.starts_with(kExtendedPrefix)) return std::string(root);
  const std::string_view rest = root.substr(kExtendedPrefix.size());
  if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\') return std::string(rest);
  if (rest.size() > 4 && util::equal_ignoring_ascii_case(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
    // A server name and a share name must follow: "server\share".
    const std::string_view share_path = rest.substr(4);
    const auto separator = share_path.find('\\');
    if (separator != std::string_view::npos && separator > 0 && separator + 1 < share_path.size() &&
        share_path[separator + 1] != '\\') {
      return "\\\\" + std::string(share_path);
    }
  }
  return std::string(root);
}

Result<BootstrapState> load_bootstrap_state(const AppState& state, const db::ManagerDb& db,
                                            const storage_location::StorageLocation& location) {
  // The guard ends with the lambda, so the database lock is free before the location is read.
  auto flags = [&] {
    auto guard = db.lock();
    return settings::read_onboarding_flags(guard.conn());
  }();
  if (!flags) return fail(std::move(flags.error()));
  // The outer result tells whether the read worked; the optional text inside is the recorded move
  // failure, which is passed on as data.
  auto migration_error = storage_location::read_storage_migration_error(location);
  if (!migration_error) return fail(std::move(migration_error.error()));
  auto root_text = storage_location::storage_path_text(state.roots.data_root);
  if (!root_text) return fail(std::move(root_text.error()));

  return BootstrapState{.data_root = bootstrap_data_root_text(*root_text),
                        .storage_migration_error = std::move(*migration_error),
                        .recovered_transactions = state.recovered_transactions,
                        .recovery_error = state.recovery_error,
                        .onboarding_completed = flags->onboarding_completed,
                        .is_first_run = flags->is_first_run,
                        .resume_onboarding = flags->resume_onboarding};
}

Result<std::string> get_bootstrap_state(const AppState& state, const db::ManagerDb& db,
                                        const storage_location::StorageLocation& location) {
  auto loaded = load_bootstrap_state(state, db, location);
  if (!loaded) return fail(std::move(loaded.error()));
  return json::write(*loaded);
}

}  // namespace vlm::app
