// How the window tests read whether a process runs, against real processes held in each state: one
// that sleeps runs, and so does one whose first thread has ended while another goes on; one that
// has ended and waits to be reaped does not.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

// A forked child running `body`, killed and reaped with the object.
class Forked {
 public:
  explicit Forked(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      ::_exit(0);
    }
  }
  ~Forked() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool listed_as_running(pid_t pid) {
  return std::ranges::any_of(running_processes(), [&](const ProcessEntry& p) { return p.pid == pid; });
}

TEST(ProcessRuns, AProcessThatSleepsRuns) {
  Forked child([] {
    for (;;) ::pause();
  });
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(process_runs(child.pid()));
  EXPECT_TRUE(listed_as_running(child.pid()));
}

TEST(ProcessRuns, AProcessThatHasEndedAndWaitsToBeReapedDoesNotRun) {
  Forked child([] {});
  ASSERT_GT(child.pid(), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(process_entry(child.pid()).value_or(ProcessEntry{}).state, 'Z');
  EXPECT_FALSE(process_runs(child.pid()));
  EXPECT_FALSE(listed_as_running(child.pid()));
}

// The child's first thread ends while a second one, started with a stack of its own and calling
// nothing but the kernel, goes on: the process runs, though /proc lists its first thread as ended.
TEST(ProcessRuns, AProcessWhoseFirstThreadEndedWhileAnotherGoesOnRuns) {
  Forked child([] {
    static char stack[64 * 1024];
    const auto sleep_on = [](void*) -> int {
      for (;;) ::syscall(SYS_pause);
    };
    if (::clone(sleep_on, stack + sizeof stack, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, nullptr) <
        0) {
      ::_exit(1);
    }
    ::syscall(SYS_exit, 0);  // this thread alone
  });
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(wait_for([&] { return process_entry(child.pid()).value_or(ProcessEntry{}).state == 'Z'; }))
      << "the child's first thread did not end";
  EXPECT_TRUE(process_runs(child.pid()));
  EXPECT_TRUE(listed_as_running(child.pid()));
}

}  // namespace
}  // namespace vlm::e2e
