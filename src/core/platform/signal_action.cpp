/*
 * Asks for and replaces signal dispositions through sigaction; a null new action makes the call a
 * plain query.
 */
#include "core/platform/signal_action.hpp"

#include <signal.h>

namespace vlm::platform {

SignalAction signal_action(int signal_number) {
  struct sigaction current {};
  // A failed query counts as Handled. So does an SA_SIGINFO action, whose function sits in
  // sa_sigaction, leaving sa_handler with nothing to compare.
  if (::sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) {
    return SignalAction::Handled;
  }
  if (current.sa_handler == SIG_DFL) return SignalAction::Default;
  if (current.sa_handler == SIG_IGN) return SignalAction::Ignored;
  return SignalAction::Handled;
}

void handle_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

void restore_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace vlm::platform
