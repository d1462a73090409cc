// Values the application keeps for its whole life, one per type, looked up by type from any
// thread. Registration happens on the main thread before or during setup.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace vlm::shell {

class ManagedState {
 public:
  // False when a value of this type is already there (the new one is dropped).
  template <typename T>
  bool manage(T value) {
    std::unique_lock lock(mutex_);
    return values_.try_emplace(typeid(T), std::make_shared<T>(std::move(value))).second;
  }

  // The value of type T, or nullptr.
  template <typename T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Drops every value while the application that owns this state is still whole: a value's
  // destructor may still call into the application (an agent turn that ends on shutdown reports
  // its end to the pages) or look a value up, which then finds none. The values are destroyed
  // outside the lock.
  void release_all() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;
    {
      std::unique_lock lock(mutex_);
      values.swap(values_);
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vlm::shell
