/*
 * Ties each running check to a stop source that its Registration and the id map share. Registering
 * with an id puts the source in the map, cancelling looks it up there, and releasing the
 * registration fires it and takes it out again.
 */
#include "sources/dependency_checks.hpp"

namespace vlm::sources {

DependencyChecks::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::move(other.id_)), stop_(std::move(other.stop_)) {
  // A moved-from optional still holds a value, so both are reset to keep `other` from releasing
  // the id.
  other.owner_.reset();
  other.id_.reset();
  // `token()` dereferences `stop_`, so the emptied object gets a source of its own.
  other.stop_ = std::make_shared<std::stop_source>();
}

DependencyChecks::Registration& DependencyChecks::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The run held so far is stopped and its id freed before the new one is taken over.
    release();
    owner_ = std::move(other.owner_);
    id_ = std::move(other.id_);
    stop_ = std::move(other.stop_);
    other.owner_.reset();
    other.id_.reset();
    other.stop_ = std::make_shared<std::stop_source>();
  }
  return *this;
}

DependencyChecks::Registration::~Registration() { release(); }

void DependencyChecks::Registration::release() {
  if (stop_) stop_->request_stop();
  if (owner_ && id_) {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->running_.find(*id_);
    // Only our own entry goes: the id may have been reused after a move.
    if (it != owner_->running_.end() && it->second == stop_) owner_->running_.erase(it);
  }
  owner_.reset();
  id_.reset();
}

Result<DependencyChecks::Registration> DependencyChecks::register_check(std::optional<std::string> id) {
  Registration registration;
  if (id) {
    std::lock_guard lock(mutex_);
    // Looking up and inserting under one lock keeps two calls from both taking the id. On a
    // conflict `registration` has no owner yet, so its destructor leaves the other run's entry
    // alone.
    if (running_.contains(*id)) return fail(AppError::conflict(std::string(kDependencyCheckIdInUseText)));
    running_.emplace(*id, registration.stop_);
    registration.owner_ = shared_from_this();
    registration.id_ = std::move(id);
  }
  return registration;
}

bool DependencyChecks::cancel(std::string_view id) {
  std::shared_ptr<std::stop_source> stop;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    stop = it->second;
  }
  // Stop callbacks run inside `request_stop`, so it is called after the mutex is released; the
  // copied pointer keeps the source alive if the run ends meanwhile.
  stop->request_stop();
  return true;
}

}  // namespace vlm::sources
