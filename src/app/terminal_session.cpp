#include "app/terminal_session.hpp"

#include <fcntl.h>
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

// The program then runs in the terminal's session, as it would have without the ignore.
void stay_in_terminal_session(int error) {
  std::fprintf(stderr, "could not leave the terminal's session: %s\n", std::strerror(error));
}

// The launch, once its child runs the program: hands it what it must and waits for it.
[[noreturn]] void stand_in_for(pid_t child, const sigset_t& before) {
  g_child = child;
  for (const int signal_number : kTerminationSignals) {
    // SIGTERM always: the program handles it whatever it inherited, and a session's end or a user
    // that sends it to the launch means the program.
    if (signal_number == SIGTERM || !ignored(signal_number)) platform::handle_signal(signal_number, hand_on);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  wait_and_end_as(child);
}

}  // namespace

void leave_terminal_session_if_signals_ignored(char** argv) {
  if (!ignored(SIGHUP) && !ignored(SIGINT)) return;
  const pid_t self = ::getpid();
  if (::getsid(0) == self) return;
  if (::getpgrp() != self) {
    if (::setsid() < 0) stay_in_terminal_session(errno);
    return;
  }
  // Tells the launch why the child could not become the program; closed unwritten by the exec.
  int exec_failure[2];
  if (::pipe2(exec_failure, O_CLOEXEC) != 0) {
    stay_in_terminal_session(errno);
    return;
  }
  // Blocked until each side has its dispositions: a signal in between waits rather than ending
  // the launch before it could hand it on.
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  for (const int signal_number : kTerminationSignals) sigaddset(&blocked, signal_number);
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  const pid_t child = ::fork();
  int error = errno;
  if (child == 0) {
    // A thread of a library (started before main) may have held a lock at the fork, which stays
    // held in this copy: nothing but async-signal-safe calls until the program runs again from
    // its start. The new image leads its session, so its own start leaves it there.
    ::close(exec_failure[0]);
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(1);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execve("/proc/self/exe", argv, environ);
    error = errno;
    (void)!::write(exec_failure[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_failure[1]);
  ssize_t got = -1;
  while (child > 0 && (got = ::read(exec_failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_failure[0]);
  if (child > 0) {
    // Nothing read: the exec closed the pipe (a read that failed says nothing otherwise).
    if (got <= 0) stand_in_for(child, before);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  stay_in_terminal_session(error);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace vlm::app
