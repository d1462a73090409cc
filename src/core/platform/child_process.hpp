// Child processes: started with posix_spawn in a process group of their own, with a minimal
// environment, standard input on /dev/null and no descriptor of ours but the ones named here.
// A child that outlives its time limit, whose caller cancels, or that still runs when the program's
// end is asked for, is killed with its whole group, so helpers that the program starts cannot keep
// running behind it. A child may be given an
// address-space limit, set in it before its program starts. Blocking; holds no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::platform {

// Null: /dev/null; Pipe: a pipe to us; File (standard error only): a new file at `stderr_path`.
enum class ChildOutput { Null, Pipe, File };

struct ChildCommand {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // without the program name, which becomes argv[0]
  std::string working_dir;        // empty: the program's current folder
  // The complete environment of the child. minimal_environment() is the usual choice.
  std::vector<std::pair<std::string, std::string>> env;
  // Pipe: the child reads what the caller writes to stdin_pipe(); Null: /dev/null.
  ChildOutput stdin_mode = ChildOutput::Null;
  ChildOutput stdout_mode = ChildOutput::Null;
  ChildOutput stderr_mode = ChildOutput::Null;
  // With stderr_mode File: the absolute path of the file, created or emptied, that takes what the
  // child says on standard error, for a caller that wants to read it once the child has ended.
  std::string stderr_path;
  // RLIMIT_AS of the child in bytes (capped at our own hard limit), set before its program runs,
  // so that a program on hostile input cannot take more memory than that; such a child writes no
  // core file either. posix_spawn cannot set limits, so a limited child is forked and, with only
  // system calls in between, set up exactly as posix_spawn would before it execs.
  std::optional<std::uint64_t> address_space_limit;
};

// PATH, LANG, HOME and TMPDIR as this process has them (PATH falls back to /usr/bin:/bin); no
// other variable reaches the child, so secrets and proxy settings in our environment stay ours.
std::vector<std::pair<std::string, std::string>> minimal_environment();

// Every variable of this process's own environment, in order; entries without a name are left
// out. For programs the user starts (a game, the installer) and for children that build their
// environment from ours.
std::vector<std::pair<std::string, std::string>> current_environment();

// How a child ended.
struct ChildExit {
  bool signaled = false;
  int code = 0;  // exit status, or the signal number when signaled

  bool success() const { return !signaled && code == 0; }
  // "exit code: 2", or "signal: 9" for a child ended by a signal.
  std::string status_text() const;
};

// A started child. Dropping a child that has not been reaped kills its process group and reaps
// it, so no child outlives its owner's scope.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The write end of the input pipe asked for; closing it ends the child's input.
  UniqueFd& stdin_pipe() { return stdin_; }
  // The read ends of the pipes asked for; taken by the reader.
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Without waiting: the exit once the child has ended, none while it runs.
  Result<std::optional<ChildExit>> try_wait();
  // Waits for the end.
  Result<ChildExit> wait();
  // SIGKILL to the whole process group, then reaps the child. Errors are ignored: the group may
  // be gone already.
  void kill_group();
  // SIGKILL to the whole process group without waiting; the child stays to be reaped.
  void request_kill();
  // Without waiting and without reaping: whether the child has ended. Its process group stays
  // addressable until `reap_ending_group`.
  Result<bool> has_ended();
  // For a child that has ended: SIGKILL to what is left of its group (helpers it started and
  // left behind), then reaps it and returns its exit.
  Result<ChildExit> reap_ending_group();

 private:
  friend Result<Child> spawn_child(const ChildCommand& command);
  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts the command. Failure to start (a missing program among them) is an Io error carrying the
// system's error.
Result<Child> spawn_child(const ChildCommand& command);

// Why a watched child was stopped.
enum class WatchStop { None, Cancelled, TimedOut, Requested };

// Supervision of a running child from a thread of its own: every `poll` it checks the caller's
// cancellation and the program's end (both WatchStop::Cancelled), the deadline and a stop request,
// and kills the child's group on any of them; the program's end wakes it at once.
// Between passes it waits for a stop request and for the child's end alike, so the end of a child
// costs no wait beyond the child's own run. The reader of the child's output runs on the calling
// thread meanwhile.
class ChildWatch {
 public:
  ChildWatch(Child& child, std::stop_token cancel, std::chrono::steady_clock::duration time_limit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(20));
  ~ChildWatch();  // stops (kills) the child when it is still running, then joins
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Asks the watch to stop the child (the reader failed); returns at once.
  void request_stop();
  // Joins the watch thread: the child's exit, or what ended the watch.
  struct Outcome {
    WatchStop stopped = WatchStop::None;
    std::optional<ChildExit> exit;  // set when the child ended by itself
    std::optional<AppError> error;  // a failed exit query
  };
  Outcome join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs a command to its end and collects its standard output, at most `output_budget` bytes:
// more output than that kills the group and fails with Invalid "子进程输出超过限制". The time
// limit, cancellation and the program's end kill the group too (Io "子进程超时", Cancelled).
struct CapturedRun {
  ChildExit exit;
  std::string output;
};
Result<CapturedRun> run_and_capture(ChildCommand command, std::size_t output_budget,
                                    std::chrono::steady_clock::duration time_limit, std::stop_token cancel);

// Starts a program the user launches and lets it live on its own: a new session (so it keeps
// running when the program exits and receives no signal meant for us), `working_dir` as its
// folder, `args` after the program's own name, the given environment, all three streams on
// /dev/null and no other descriptor. A thread of its own reaps it when it ends, so it never
// lingers as a zombie; nobody waits for it. Returns its process id.
Result<pid_t> spawn_detached(const std::string& program, const std::string& working_dir,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& args = {});

// The absolute path of a program found on PATH (as minimal_environment gives it), or none.
std::optional<std::string> find_program_on_path(std::string_view name);

// The program file a path names, as the system knows it: an answer learnt from a program (its
// formats, its memory baseline) holds while this stays the same. None when it cannot be read.
struct ProgramIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  auto operator<=>(const ProgramIdentity&) const = default;
};
std::optional<ProgramIdentity> program_identity(const std::string& path);

// The least address space, to 4 MiB, with which `probe` runs to a successful exit: what its
// program maps for itself before it does any work (libraries, stack, first heap). Found by
// doubling from 64 MiB up to enough and halving back, five or six runs of the probe for most
// programs, each under `time_limit`. None when the probe fails even with `ceiling`; fails only
// when cancelled.
Result<std::optional<std::uint64_t>> measure_address_space_baseline(ChildCommand probe, std::uint64_t ceiling,
                                                                    std::chrono::steady_clock::duration time_limit,
                                                                    const std::stop_token& cancel);

}  // namespace vlm::platform
