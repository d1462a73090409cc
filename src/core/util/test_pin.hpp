// A value that a test build pins in place of the program's own (a time limit shortened so that a
// test of it runs in moments), set and read from any thread. Outside test builds it holds nothing
// and always gives the program's own value.
#pragma once

#ifdef VLM_TEST_BUILD
#include <mutex>
#include <optional>
#endif
#include <utility>

namespace vlm::util {

template <class T>
class TestPin {
 public:
  // The pinned value, else `own`.
  T value_or(T own) const {
#ifdef VLM_TEST_BUILD
    std::lock_guard lock(mutex_);
    if (pinned_) return *pinned_;
#endif
    return own;
  }

#ifdef VLM_TEST_BUILD
  // Pins `value`; none gives the program's own back.
  void set(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    pinned_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> pinned_;
#endif
};

}  // namespace vlm::util
