/*
 * Maps operation ids to stop sources, so that one thread can stop work running in another.
 * register_check enters a copy of the source it gives to the registration; copies share one stop
 * state, so cancel reaches the run's token. The registration also keeps the registry alive, and
 * its destructor removes the entry. One mutex guards the map.
 */
#include "mods/install_dependencies/registry.hpp"

#include <map>
#include <mutex>

namespace vlm::install_dependencies {

struct DependencyCheckRegistry::State {
  mutable std::mutex mutex;
  std::map<std::string, std::stop_source, std::less<>> running;
};

std::shared_ptr<DependencyCheckRegistry> DependencyCheckRegistry::create() {
  std::shared_ptr<DependencyCheckRegistry> registry(new DependencyCheckRegistry());
  registry->state_ = std::make_shared<State>();
  return registry;
}

Result<DependencyCheckRegistration> DependencyCheckRegistry::register_check(std::optional<std::string> operation_id) {
  std::stop_source source;
  if (operation_id) {
    std::lock_guard lock(state_->mutex);
    if (!state_->running.emplace(*operation_id, source).second) {
      return fail(AppError::conflict(std::string(kOperationIdInUseText)));
    }
  }
  return DependencyCheckRegistration(shared_from_this(), std::move(operation_id), std::move(source));
}

bool DependencyCheckRegistry::cancel(std::string_view operation_id) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->running.find(operation_id);
  if (found == state_->running.end()) return false;
  // Stop callbacks run right here with the mutex held, so they must not call the registry.
  found->second.request_stop();
  return true;
}

bool DependencyCheckRegistry::contains(std::string_view operation_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->running.find(operation_id) != state_->running.end();
}

void DependencyCheckRegistry::remove(const std::string& operation_id) {
  std::lock_guard lock(state_->mutex);
  state_->running.erase(operation_id);
}

DependencyCheckRegistration::~DependencyCheckRegistration() {
  // A moved-from optional stays engaged, so id_ alone could not tell.
  if (!registry_) return;  // moved from
  source_.request_stop();
  if (id_) registry_->remove(*id_);
}

}  // namespace vlm::install_dependencies
