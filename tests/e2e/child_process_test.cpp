// A process that a window test starts (Xvfb, the driver, the program, a command run to its end)
// starts as a desktop session starts a program: every signal at its default and none blocked, and
// only the signals the test asks for ignored, whatever the test process holds. The test process may
// itself have been started with signals ignored (under nohup, as a script's background job), and a
// web view that a test ran in it ignores SIGPIPE for the rest of the process's life; a program
// started with a termination signal ignored moves into a session of its own, which a test of a
// program started with the defaults would then not find. It holds its three standard streams and
// what its test hands it, none of the test process's other descriptors; and a start the system
// refuses fails the test with the system's reason.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// Far longer than a fork and an exec take on a loaded machine.
constexpr auto kExecWait = 10s;

// The test process's signals as a nohup start or a script's background job leaves them, with
// SIGPIPE ignored as a web view leaves it and SIGUSR1 blocked; put back at the end.
class SignalsOfTheTestProcess {
 public:
  SignalsOfTheTestProcess() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < kIgnored.size(); ++i) ::sigaction(kIgnored[i], &ignore, &saved_[i]);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
  }
  ~SignalsOfTheTestProcess() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (size_t i = 0; i < kIgnored.size(); ++i) ::sigaction(kIgnored[i], &saved_[i], nullptr);
  }
  SignalsOfTheTestProcess(const SignalsOfTheTestProcess&) = delete;
  SignalsOfTheTestProcess& operator=(const SignalsOfTheTestProcess&) = delete;

  static constexpr std::array kIgnored{SIGHUP, SIGINT, SIGQUIT, SIGPIPE};

 private:
  std::array<struct sigaction, kIgnored.size()> saved_{};
  sigset_t saved_mask_{};
};

struct StartCase {
  std::string name;
  std::vector<int> ignored;  // what the test asks the child to start with ignored
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class ChildProcessStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ChildProcessStart, TakesOnlyTheIgnoredSignalsItIsGivenAndNoneOfTheTestProcess) {
  const StartCase& c = GetParam();
  ChildProcess child = [&] {
    SignalsOfTheTestProcess held;
    return ChildProcess({"/bin/sleep", "60"}, {}, -1, true, c.ignored);
  }();
  // Read once it runs sleep: the signals it holds then are the ones its exec left it.
  ASSERT_TRUE(wait_for([&] { return process_entry(child.pid()).value_or(ProcessEntry{}).executable.filename() == "sleep"; },
                       kExecWait))
      << "the child never ran sleep";
  EXPECT_EQ(signals_in_status(child.pid(), "SigIgn"), std::optional(c.ignored));
  EXPECT_EQ(signals_in_status(child.pid(), "SigBlk"), std::optional(std::vector<int>{}));
}

INSTANTIATE_TEST_SUITE_P(Started, ChildProcessStart,
                         ::testing::Values(StartCase{"WithTheDefaults", {}}, StartCase{"UnderNohup", {SIGHUP}},
                                           StartCase{"AsABackgroundJob", {SIGINT, SIGQUIT}}),
                         [](const auto& info) { return info.param.name; });

// The hexadecimal mask of the `field` line (SigIgn, SigBlk...) of a /proc status text; empty without one.
std::string mask_in(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":\t")) return line.substr(field.size() + 2);
  }
  return {};
}

TEST(ProgramRunToItsEnd, TakesNoSignalOfTheTestProcess) {
  const ProgramRun run = [] {
    SignalsOfTheTestProcess held;
    return run_to_end({"/bin/cat", "/proc/self/status"}, {}, kExecWait);
  }();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(mask_in(run.output, "SigIgn"), "0000000000000000") << run.output;
  EXPECT_EQ(mask_in(run.output, "SigBlk"), "0000000000000000") << run.output;
}

TEST(ProgramRunToItsEnd, GivesAllItWroteAndHowItEnded) {
  // Many times what a pipe holds, so that the program waits for the test to read on.
  constexpr int kLines = 100000;
  std::string expected;
  for (int line = 1; line <= kLines; ++line) expected += std::to_string(line) + "\n";
  const ProgramRun run = run_to_end({"/bin/sh", "-c", "seq 1 \"$0\"; exit 3", std::to_string(kLines)},
                                    {"PATH=/usr/bin:/bin"}, kExecWait);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output.size(), expected.size());
  EXPECT_TRUE(run.output == expected) << "the output differs from what seq wrote";
}

// Two ends of a pipe that the test process holds open across an exec, as a make's job slots
// reach every program started under it; closed with the object.
class JobSlots {
 public:
  JobSlots() {
    if (::pipe(ends_.data()) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~JobSlots() {
    for (const int fd : ends_) ::close(fd);
  }
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

 private:
  std::array<int, 2> ends_{};
};

// The descriptors a process holds, by number, from /proc.
std::vector<int> descriptors_of(pid_t pid) {
  std::vector<int> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd")) {
    found.push_back(std::stoi(entry.path().filename().string()));
  }
  std::ranges::sort(found);
  return found;
}

struct DescriptorCase {
  std::string name;
  bool hand_a_pipe = false;       // keep_fd: a pipe's end the program writes its address to
  bool output_to_a_pipe = false;  // output_fd: the pipe the test reads its output from
  bool discard_output = false;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class StartedDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(StartedDescriptors, TheProgramHoldsItsStandardStreamsAndWhatItIsHandedOnly) {
  const DescriptorCase& c = GetParam();
  const JobSlots slots;
  int handed[2] = {-1, -1};
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  // The shell stops itself once it runs: its exec is done, and what it holds is what it was given.
  ChildProcess child({"/bin/sh", "-c", "kill -STOP $$"}, isolated_environment(), c.hand_a_pipe ? handed[1] : -1,
                     c.discard_output, {}, c.output_to_a_pipe ? handed[1] : -1);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << "the shell did not stop: " << status;
  std::vector<int> expected{0, 1, 2};
  if (c.hand_a_pipe) expected.push_back(handed[1]);
  EXPECT_EQ(descriptors_of(child.pid()), expected);
  ::kill(child.pid(), SIGCONT);
  EXPECT_EQ(child.wait_for_exit(kExecWait), 0);
  ::close(handed[0]);
  ::close(handed[1]);
}

INSTANTIATE_TEST_SUITE_P(Started, StartedDescriptors,
                         ::testing::Values(DescriptorCase{"WithNothingHanded"},
                                           DescriptorCase{.name = "WithAPipeItWritesTo", .hand_a_pipe = true},
                                           DescriptorCase{.name = "WithItsOutputToAPipe", .output_to_a_pipe = true},
                                           DescriptorCase{.name = "WithItsOutputDiscarded", .discard_output = true}),
                         [](const auto& info) { return info.param.name; });

#if defined(__x86_64__)
// From here on, every new process or thread of this one is refused with `error`, as the system
// refuses a fork when the user or the machine has no room for another process (EAGAIN). Root is
// exempt from the process limit (RLIMIT_NPROC); a filter of the process's own system calls (here
// x86-64's) holds for every user.
bool refuse_forks(int error) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Run in a process of its own (a death test), since no fork of it succeeds afterwards.
TEST(ChildProcessStartDeathTest, AForkTheSystemRefusesFailsWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuse_forks(EAGAIN)) {
          std::fprintf(stderr, "the filter was not taken: %s\n", std::strerror(errno));
          std::_Exit(2);
        }
        try {
          ChildProcess child({"/bin/true"}, isolated_environment());
          std::fprintf(stderr, "started as %d and ended with %d\n", child.pid(), child.wait_for_exit(kExecWait));
          std::_Exit(1);
        } catch (const std::system_error& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::_Exit(e.code() == std::errc::resource_unavailable_try_again ? 0 : 1);
        }
      },
      ::testing::ExitedWithCode(0), std::string("could not start /bin/true: ") + std::strerror(EAGAIN));
}
#endif

// The kernel's struct clone_args, up to its set_tid fields.
struct CloneArgs {
  std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
};

// A copy of this process, as fork makes one, with `pid` as its pid when that is not 0.
long clone_with_pid(pid_t pid) {
  CloneArgs args{};
  args.exit_signal = SIGCHLD;
  if (pid != 0) {
    args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    args.set_tid_size = 1;
  }
  return ::syscall(SYS_clone3, &args, sizeof args);
}

// A process of someone else's, as a shell's job or a build's worker is: a group of its own, whose
// parent is not the test process but a keeper of its own, which tells how it ended.
struct Stranger {
  pid_t pid = 0;
  pid_t keeper = 0;
  int report = -1;  // the keeper's pipe: the stranger's pid, then the signal that ended it
};

// Asks the system for a stranger with `number` as its pid, as the system gives a number out again
// once its process has been reaped. A pid of 0 with errno when the system does not give that
// number: a process, ended or not, still holds it. Only a process with the capabilities of the user
// namespace that owns the pid namespace may choose a pid.
Stranger start_stranger(pid_t number) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  const long keeper = clone_with_pid(0);
  if (keeper == 0) {
    // The system's calls alone: the copy of a process that may have other threads.
    const long stranger = clone_with_pid(number);
    if (stranger == 0) {
      for (;;) ::syscall(SYS_pause);
    }
    long told = stranger > 0 ? stranger : -errno;
    if (stranger > 0) ::syscall(SYS_setpgid, stranger, stranger);
    (void)!::write(report[1], &told, sizeof told);
    if (stranger <= 0) ::_exit(0);
    int status = 0;
    ::syscall(SYS_wait4, stranger, &status, 0, nullptr);
    const int ended_by = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    (void)!::write(report[1], &ended_by, sizeof ended_by);
    ::_exit(0);
  }
  ::close(report[1]);
  long told = 0;
  if (keeper < 0 || ::read(report[0], &told, sizeof told) != sizeof told) told = -EIO;
  if (told < 0) {
    ::close(report[0]);
    if (keeper > 0) ::waitpid(static_cast<pid_t>(keeper), nullptr, 0);
    errno = static_cast<int>(-told);
    return {};
  }
  return {static_cast<pid_t>(told), static_cast<pid_t>(keeper), report[0]};
}

// What ended the stranger, once the test's own SIGUSR2 has been sent to it: SIGUSR2 when nothing
// of the harness had reached it.
int stranger_end(const Stranger& stranger) {
  ::kill(stranger.pid, SIGUSR2);
  int ended_by = -1;
  if (::read(stranger.report, &ended_by, sizeof ended_by) != sizeof ended_by) ended_by = -1;
  ::close(stranger.report);
  ::waitpid(stranger.keeper, nullptr, 0);
  return ended_by;
}

// The harness signals a child's whole group (the program and the web engine's processes), by the
// leader's number. Once the leader is reaped the number is free, and the system gives it to the
// next process that asks for it: a group of the developer's own (another test's program, a build
// job) would get the harness's SIGTERM and SIGKILL. The harness keeps an ended leader unreaped
// until it has signalled the group, and signals no group whose leader another waiter reaped.
//
// The test runs itself again as the first process of a pid namespace of its own, where it can ask
// the system for a chosen pid: there the ended child's number is asked for, for a stranger.
TEST(ChildProcessGroup, AStrangerGivenTheNumberOfAReapedChildSurvivesItsStop) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (::getpid() != 1) {
    const ProgramRun inner = run_to_end(
        {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", self, "--gtest_filter=" + name},
        isolated_environment(), 60s);
    EXPECT_EQ(inner.status, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    return;
  }
  const std::vector<std::string> env = isolated_environment();

  // Ended and seen to have ended: its number is still its own, so no stranger can be given it.
  {
    ChildProcess ended({"/bin/true"}, env);
    ASSERT_EQ(ended.wait_for_exit(kExecWait), 0);
    ASSERT_TRUE(ended.has_ended());
    const Stranger stranger = start_stranger(ended.pid());
    const int error = errno;
    EXPECT_EQ(stranger.pid, 0) << "a stranger was given the number of a child the harness has not let go";
    if (stranger.pid == 0) {
      EXPECT_EQ(error, EEXIST) << std::strerror(error);
    } else {
      ended.stop();
      EXPECT_EQ(stranger_end(stranger), SIGUSR2) << "the harness's stop reached the stranger's group";
    }
  }

  // Reaped by another waiter of the process, against the harness's rule: the stranger that the
  // number then goes to keeps running through the harness's stop.
  {
    ChildProcess ended({"/bin/true"}, env);
    ASSERT_EQ(ended.wait_for_exit(kExecWait), 0);
    const pid_t number = ended.pid();
    ::waitpid(number, nullptr, 0);
    const Stranger stranger = start_stranger(number);
    ASSERT_EQ(stranger.pid, number) << "the number was not given again: " << std::strerror(errno);
    ended.stop();
    EXPECT_EQ(stranger_end(stranger), SIGUSR2) << "the harness's stop reached the stranger's group";
  }
}

}  // namespace
}  // namespace vlm::e2e
