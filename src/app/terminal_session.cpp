#include "app/terminal_session.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/platform/signal_action.hpp"

namespace vlm::app {
namespace {

// The signals that end a process by default and that a terminal, a session's end or a user sends.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kTerminationSignals);

// The child once it exists (0 while there is none to hand a signal to), and the signals that came
// while there was none. The handler may run on a thread a library started before main, at any
// moment, so both are lock-free atomics, and a held signal is taken off by exactly one side.
std::atomic<pid_t> g_child{0};
std::atomic<unsigned> g_held{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

unsigned bit_of(int signal_number) { return 1U << signal_number; }

bool ignored(int signal_number) { return platform::signal_action(signal_number) == platform::SignalAction::Ignored; }

void hand_on(int signal_number) {
  const int saved = errno;
  if (const pid_t child = g_child.load(); child > 0) {
    ::kill(child, signal_number);
  } else {
    g_held.fetch_or(bit_of(signal_number));
    // The child may have come meanwhile, its launch already past the held signals.
    const pid_t since = g_child.load();
    if (since > 0 && (g_held.fetch_and(~bit_of(signal_number)) & bit_of(signal_number)) != 0) {
      ::kill(since, signal_number);
    }
  }
  errno = saved;
}

// The termination signals the launch hands on, and what each did before: SIGTERM always, as the
// program handles it whatever it inherited, and a session's end or a user that sends it to the
// launch means the program; the others where they are not ignored.
struct TakenOver {
  bool taken[kSignalCount] = {};
  struct sigaction before[kSignalCount] = {};
};

// Before the child exists, so that no signal that comes first is lost to an inherited ignore.
TakenOver take_over_termination_signals() {
  TakenOver signals;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    const int signal_number = kTerminationSignals[i];
    if (signal_number != SIGTERM && ignored(signal_number)) continue;
    signals.taken[i] = true;
    ::sigaction(signal_number, nullptr, &signals.before[i]);
    platform::handle_signal(signal_number, hand_on);
  }
  return signals;
}

// Ends this process as by `signal_number`.
[[noreturn]] void end_by(int signal_number) {
  platform::restore_default_action(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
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
  // Ended by the same signal, its own dump already written by the child.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  end_by(WTERMSIG(status));
}

// The program then runs in the terminal's session, as it would have without the ignore.
void say_staying_in_terminal_session(int error) {
  std::fprintf(stderr, "could not leave the terminal's session: %s\n", std::strerror(error));
}

// So does a group leader's that could not start its child, with the dispositions it started with;
// a signal that came meanwhile ends it, as it was meant to.
void stay_in_terminal_session(int error, const TakenOver& signals, const sigset_t& mask) {
  say_staying_in_terminal_session(error);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (signals.taken[i]) ::sigaction(kTerminationSignals[i], &signals.before[i], nullptr);
  }
  const unsigned held = g_held.exchange(0);
  for (const int signal_number : kTerminationSignals) {
    if ((held & bit_of(signal_number)) != 0) end_by(signal_number);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

bool same_file(const char* path, const char* other) {
  struct stat a {};
  struct stat b {};
  return ::stat(path, &a) == 0 && ::stat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void leave_terminal_session_if_signals_ignored(char** argv) {
  if (!ignored(SIGHUP) && !ignored(SIGINT)) return;
  const pid_t self = ::getpid();
  if (::getsid(0) == self) return;
  if (::getpgrp() != self) {
    if (::setsid() < 0) say_staying_in_terminal_session(errno);
    return;
  }
  // The file is run again by the path it was started from: the system names a process after that
  // path's last part, and "/proc/self/exe" would make it "exe" in every process list.
  char image[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", image, sizeof image - 1);
  image[length > 0 ? length : 0] = '\0';
  const TakenOver signals = take_over_termination_signals();
  // Blocked until the child has the dispositions of the new image: none of the launch's handler
  // runs in it.
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  for (const int signal_number : kTerminationSignals) sigaddset(&blocked, signal_number);
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  // Tells the launch why the child could not become the program; closed unwritten by the exec.
  int exec_failure[2];
  if (::pipe2(exec_failure, O_CLOEXEC) != 0) {
    stay_in_terminal_session(errno, signals, before);
    return;
  }
  const pid_t child = ::fork();
  int error = errno;
  if (child == 0) {
    // A thread of a library (started before main) may have held a lock at the fork, which stays
    // held in this copy: nothing but async-signal-safe calls until the program runs again from
    // its start. The new image leads its session, so its own start leaves it there. Each signal
    // the launch hands on is at its default there until the program installs its own handler: a
    // SIGTERM handed on, or the one below, ends it at any moment.
    ::close(exec_failure[0]);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      if (signals.taken[i]) platform::restore_default_action(kTerminationSignals[i]);
    }
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(1);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // The path names another file once the program was replaced or removed since its start; the
    // new image is always the launch's own file.
    if (same_file(image, "/proc/self/exe")) ::execve(image, argv, environ);
    ::execve("/proc/self/exe", argv, environ);
    error = errno;
    (void)!::write(exec_failure[1], &error, sizeof error);
    ::_exit(127);
  }
  if (child > 0) {
    g_child.store(child);
    const unsigned held = g_held.exchange(0);
    for (const int signal_number : kTerminationSignals) {
      if ((held & bit_of(signal_number)) != 0) ::kill(child, signal_number);
    }
  }
  ::close(exec_failure[1]);
  ssize_t got = -1;
  while (child > 0 && (got = ::read(exec_failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_failure[0]);
  if (child > 0) {
    // Nothing read: the exec closed the pipe (a read that failed says nothing otherwise).
    if (got <= 0) {
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      wait_and_end_as(child);
    }
    // Signals are held for this process again; one handed on before ended the child.
    g_child.store(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) end_by(WTERMSIG(status));
  }
  stay_in_terminal_session(error, signals, before);
}

}  // namespace vlm::app
