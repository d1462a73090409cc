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

namespace vlm::shell {
namespace {

std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the ending mark is set from a signal handler");
// Written by a handler on whichever thread takes the signal, read by the main loop's source; made
// once and never closed.
std::atomic<int> g_signal_event{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the event is read from a signal handler");
void (*g_on_signal)() = nullptr;

// Whether `signal_number` has its default action: the program was not started with it ignored,
// and nothing of the process has caught it since.
bool has_default_action(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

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
      if (signal_number != SIGTERM && !has_default_action(signal_number)) continue;
      struct sigaction action {};
      action.sa_handler = on_termination_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

bool instance_ending() { return g_ending.load(); }

void mark_instance_ending() { g_ending.store(true); }

}  // namespace vlm::shell
