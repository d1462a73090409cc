// Values the application keeps for its whole life, one per type, looked up by type from any
// thread. Registration happens on the main thread before or during setup.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlm::shell {

class ManagedState {
 public:
  // False when a value of this type is already there (the new one is dropped).
  template <typename T>
  bool manage(T value) {
    std::unique_lock lock(mutex_);
    auto [it, added] = values_.try_emplace(typeid(T));
    if (!added) return false;
    it->second = std::make_shared<T>(std::move(value));
    order_.push_back(it->second);
    return true;
  }

  // The value of type T, or nullptr.
  template <typename T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The value of type T without keeping it: for what a value's own parts hold of another value,
  // which must not keep that value past the release. Expired when there is none.
  template <typename T>
  std::weak_ptr<T> watch() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(typeid(T));
    if (it == values_.end()) return {};
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every value while the application that owns this state is still whole: a value's
  // destructor may still call into the application (an agent turn that ends on shutdown reports
  // its end to the pages) or look a value up, which then finds none. The values are destroyed
  // outside the lock, the last registered first, as the later ones are built on the earlier.
  void release_all() {
    std::vector<std::shared_ptr<void>> order;
    {
      std::unique_lock lock(mutex_);
      values_.clear();
      order.swap(order_);
    }
    while (!order.empty()) order.pop_back();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  // The same values in the order they were registered.
  std::vector<std::shared_ptr<void>> order_;
};

}  // namespace vlm::shell
