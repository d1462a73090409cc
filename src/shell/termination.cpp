#include "shell/termination.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/platform/signal_action.hpp"

namespace vlm::shell {
namespace {

std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the ending mark is set from a signal handler");
// Written by a handler on whichever thread takes the signal, read by the main loop's source; made
// once and never closed.
std::atomic<int> g_signal_event{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the event is read from a signal handler");
void (*g_on_signal)() = nullptr;

void on_termination_signal(int) {
  const int saved = errno;
  g_ending.store(true);
  const std::uint64_t one = 1;
  (void)!::write(g_signal_event.load(), &one, sizeof one);
  errno = saved;
}

gboolean dispatch_signals(gint fd, GIOCondition, gpointer) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  if (g_on_signal != nullptr) g_on_signal();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_termination_signals(void (*on_signal)()) {
  static std::once_flag installed;
  std::call_once(installed, [on_signal] {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
      std::fprintf(stderr, "termination signals stay at their defaults: %s\n", std::strerror(errno));
      return;
    }
    g_signal_event.store(event);
    g_on_signal = on_signal;
    GSource* source = g_unix_fd_source_new(event, G_IO_IN);
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, G_SOURCE_FUNC(dispatch_signals), nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      // SIGINT and SIGHUP only at their default: not started ignored, nor handled by another part.
      const bool at_default = platform::signal_action(signal_number) == platform::SignalAction::Default;
      if (signal_number != SIGTERM && !at_default) continue;
      platform::handle_signal(signal_number, on_termination_signal);
    }
  });
}

bool instance_ending() { return g_ending.load(); }

void mark_instance_ending() { g_ending.store(true); }

}  // namespace vlm::shell
