// A value that a test build pins in place of the program's own (a time limit shortened so that a
// test of it runs in moments), set and read from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vlm::util {

template <class T>
class TestPin {
 public:
  // The pinned value, else `own`.
  T value_or(T own) const {
    std::lock_guard lock(mutex_);
    return pinned_ ? *pinned_ : std::move(own);
  }
  // Pins `value`; none gives the program's own back.
  void set(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    pinned_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> pinned_;
};

}  // namespace vlm::util
