// A memo kept on a thread for as long as the outermost scope of its kind lives there: while one
// lives, current() on that thread answers its memo, and a scope opened inside it shares it. The
// memo is made when the outermost scope opens and dropped when it closes. Header only; no lock:
// each thread has its own.
#pragma once

#include <memory>

namespace vlm::util {

template <typename Memo>
class ThreadScope {
 public:
  ThreadScope() {
    if (active_ != nullptr) return;
    owned_ = std::make_unique<Memo>();
    active_ = owned_.get();
  }
  ~ThreadScope() {
    if (owned_) active_ = nullptr;
  }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

  // The memo of the scope open on this thread; null when none is.
  static Memo* current() { return active_; }

 private:
  static inline thread_local Memo* active_ = nullptr;
  std::unique_ptr<Memo> owned_;
};

}  // namespace vlm::util
