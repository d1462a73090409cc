#include "shell/main_loop.hpp"

#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vlm::shell {
namespace {

// The main context's queue is guarded by GLib's own lock, which the thread sanitizer does not see
// (GLib is built without it, and its mutex waits on a futex): told nothing, it would take the
// function's construction here and its call on the main thread for a race. In the thread build
// the hand-off is told as what it is, a release by the posting thread and an acquire by the
// thread that runs (or drops) the function.
void handed_over([[maybe_unused]] void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(work);
#endif
}
void taken_over([[maybe_unused]] void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(work);
#endif
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  handed_over(heap);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        taken_over(p);
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap,
      [](gpointer p) {
        taken_over(p);
        delete static_cast<std::function<void()>*>(p);
      });
}

}  // namespace vlm::shell
