#include "app/terminal_session.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/platform/signal_action.hpp"

namespace vlm::app {
namespace {

// The signals that end a process by default and that a terminal, a session's end or a user sends.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kTerminationSignals);

// The program started again learns the launch's name from this entry of its environment, which
// it takes out at its start, so that nothing it starts inherits it.
constexpr char kLaunchNameVariable[] = "VLM_LAUNCH_NAME";

// Where a signal the launch takes over goes: to the child once it exists, held while there is none
// yet, and acted on by the launch itself once it stays in the terminal's session.
constexpr pid_t kNoChildYet = 0;
constexpr pid_t kStaying = -1;

// The child (or one of the two states above), the signals that came while there was none, and how
// many handlers are between reading `g_child` and acting on what they read. The handler may run on
// a thread a library started before main, at any moment, so all are lock-free atomics, and a held
// signal is taken off by exactly one side.
std::atomic<pid_t> g_child{kNoChildYet};
std::atomic<unsigned> g_held{0};
std::atomic<unsigned> g_handing{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

unsigned bit_of(int signal_number) { return 1U << signal_number; }

bool ignored(int signal_number) { return platform::signal_action(signal_number) == platform::SignalAction::Ignored; }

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

void act_on(pid_t target, int signal_number) {
  if (target > 0) {
    ::kill(target, signal_number);
  } else {
    end_by(signal_number);
  }
}

void hand_on(int signal_number) {
  const int saved = errno;
  g_handing.fetch_add(1);
  if (const pid_t target = g_child.load(); target != kNoChildYet) {
    act_on(target, signal_number);
  } else {
    g_held.fetch_or(bit_of(signal_number));
    // The child, or the launch's staying, may have come meanwhile, the launch already past the
    // held signals.
    const pid_t since = g_child.load();
    if (since != kNoChildYet && (g_held.fetch_and(~bit_of(signal_number)) & bit_of(signal_number)) != 0) {
      act_on(since, signal_number);
    }
  }
  g_handing.fetch_sub(1);
  errno = saved;
}

// From here on every signal the launch took over acts on the launch itself. Returns once no
// handler still acts on what `g_child` held before: a signal it hands to the child reaches a child
// that has not ended.
void act_on_this_process() {
  g_child.store(kStaying);
  while (g_handing.load() != 0) ::sched_yield();
}

// The termination signals the launch hands on: SIGTERM always, as the program handles it whatever
// it inherited, and a session's end or a user that sends it to the launch means the program; the
// others where they are not ignored, and so at their default action.
struct TakenOver {
  bool taken[kSignalCount] = {};
};

// Before the child exists, so that no signal that comes first is lost to an inherited ignore.
TakenOver take_over_termination_signals() {
  TakenOver signals;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    const int signal_number = kTerminationSignals[i];
    if (signal_number != SIGTERM && ignored(signal_number)) continue;
    signals.taken[i] = true;
    platform::handle_signal(signal_number, hand_on);
  }
  return signals;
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

// So does a group leader's that could not start its child. Each signal it took over is at its
// default action until the program installs its own handler: SIGTERM too, whatever was inherited,
// as the program handles it whatever it inherited; the others were at their default. A signal
// that came meanwhile ends it, as it was meant to, once.
void stay_in_terminal_session(int error, const TakenOver& signals, const sigset_t& mask) {
  act_on_this_process();
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (signals.taken[i]) platform::restore_default_action(kTerminationSignals[i]);
  }
  const unsigned held = g_held.exchange(0);
  for (const int signal_number : kTerminationSignals) {
    if ((held & bit_of(signal_number)) != 0) end_by(signal_number);
  }
  say_staying_in_terminal_session(error);
  // One still pending ends it here.
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// A process started again by its launch bears the launch's name: the system names an image run
// from a descriptor after the descriptor's number, or after the file's own name, never after the
// path (a link of another name, say) the launch was started from.
void take_launch_name() {
  const char* name = std::getenv(kLaunchNameVariable);
  if (name == nullptr) return;
  ::prctl(PR_SET_NAME, name);
  ::unsetenv(kLaunchNameVariable);
}

}  // namespace

void leave_terminal_session_if_signals_ignored(char** argv) {
  take_launch_name();
  if (!ignored(SIGHUP) && !ignored(SIGINT)) return;
  const pid_t self = ::getpid();
  if (::getsid(0) == self) return;
  if (::getpgrp() != self) {
    if (::setsid() < 0) say_staying_in_terminal_session(errno);
    return;
  }
  // The launch's own file, whatever has been renamed over its path or removed since its start: the
  // new image is run from this descriptor, so no other file can take its place.
  const int image = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
  if (image < 0) {
    say_staying_in_terminal_session(errno);
    return;
  }
  // Named as the launch in process lists: the name the system gave it, from the path it was started
  // from.
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  std::string name_entry = std::string(kLaunchNameVariable) + "=" + name;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(name_entry.data());
  environment.push_back(nullptr);
  const TakenOver signals = take_over_termination_signals();
  // Blocked until the child has the dispositions of the new image: none of the launch's handler
  // runs in it.
  sigset_t blocked;
  sigset_t before;
  sigemptyset(&blocked);
  for (const int signal_number : kTerminationSignals) sigaddset(&blocked, signal_number);
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  // Tells the launch why the child could not become the program; closed unwritten by the exec.
  // A child that could not waits for the launch to close `release` before it ends: until then a
  // signal handed on reaches a child that runs, and ends it.
  int exec_failure[2];
  int release[2];
  if (::pipe2(exec_failure, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(image);
    stay_in_terminal_session(error, signals, before);
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    const int error = errno;
    for (const int end : {image, exec_failure[0], exec_failure[1]}) ::close(end);
    stay_in_terminal_session(error, signals, before);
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
    ::close(release[1]);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      if (signals.taken[i]) platform::restore_default_action(kTerminationSignals[i]);
    }
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(1);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execveat(image, "", argv, environment.data(), AT_EMPTY_PATH);
    error = errno;
    (void)!::write(exec_failure[1], &error, sizeof error);
    char released = 0;
    while (::read(release[0], &released, 1) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(image);
  if (child > 0) {
    g_child.store(child);
    const unsigned held = g_held.exchange(0);
    for (const int signal_number : kTerminationSignals) {
      if ((held & bit_of(signal_number)) != 0) ::kill(child, signal_number);
    }
  }
  ::close(exec_failure[1]);
  ::close(release[0]);
  ssize_t got = -1;
  while (child > 0 && (got = ::read(exec_failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(exec_failure[0]);
  // Nothing read: the exec closed the pipe (a read that failed says nothing otherwise).
  if (child > 0 && got <= 0) {
    ::close(release[1]);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    wait_and_end_as(child);
  }
  // No child could become the program; a signal handed on before this ended the child.
  act_on_this_process();
  ::close(release[1]);
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) end_by(WTERMSIG(status));
  }
  stay_in_terminal_session(error, signals, before);
}

}  // namespace vlm::app
