#include "app/terminal_session.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform/signal_action.hpp"

namespace vlm::app {
namespace {

// The signals that end a process by default and that a terminal, a session's end or a user sends.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_child = 0;

bool ignored(int signal_number) { return platform::signal_action(signal_number) == platform::SignalAction::Ignored; }

void hand_on(int signal_number) {
  const int saved = errno;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal_number);
  errno = saved;
}

// The parent: waits for the child and ends as it ended.
[[noreturn]] void wait_and_end_as(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "lost the program's process: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal_number = WTERMSIG(status);
  // Ended by the same signal, its own dump already written by the child.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace

void leave_terminal_session_if_signals_ignored() {
  if (!ignored(SIGHUP) && !ignored(SIGINT)) return;
  const pid_t self = ::getpid();
  if (::getsid(0) == self) return;
  if (::getpgrp() != self) {
    if (::setsid() < 0) std::fprintf(stderr, "could not leave the terminal's session: %s\n", std::strerror(errno));
    return;
  }
  // Blocked until each side has its dispositions: a signal in between waits rather than ending
  // the parent before it could hand it on.
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  for (const int signal_number : kTerminationSignals) sigaddset(&blocked, signal_number);
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  const pid_t child = ::fork();
  if (child < 0) {
    // The program still runs, in the terminal's session.
    std::fprintf(stderr, "could not leave the terminal's session: %s\n", std::strerror(errno));
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  if (child == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (::getppid() != self) ::raise(SIGTERM);
    return;
  }
  g_child = child;
  for (const int signal_number : kTerminationSignals) {
    if (!ignored(signal_number)) platform::handle_signal(signal_number, hand_on);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  wait_and_end_as(child);
}

}  // namespace vlm::app
