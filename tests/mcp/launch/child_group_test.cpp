// Stopping a session's stdio child: a real shell with a child of its own in the background,
// and an empty slot.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "core/platform/child_process.hpp"
#include "mcp/launch/reap.hpp"

namespace vlm::mcp {
namespace {

// The first line the child writes: the shell's background process id.
pid_t read_pid_line(platform::UniqueFd& out) {
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  return static_cast<pid_t>(std::stol(line));
}

TEST(ShutdownMcpChild, KillsTheWholeGroupAndReapsTheChild) {
  // Processes the shell leaves behind come to this test process, so their end can be waited on.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  platform::ChildCommand command{.program = "/bin/sh",
                                 .args = {"-c", "sleep 100 & echo $!; sleep 100"},
                                 .env = platform::minimal_environment(),
                                 .stdout_mode = platform::ChildOutput::Pipe};
  auto spawned = platform::spawn_child(command);
  ASSERT_TRUE(spawned) << spawned.error().debug();
  const pid_t shell = spawned->pid();
  const pid_t background = read_pid_line(spawned->stdout_pipe());

  McpChildSlot slot;
  slot.child.emplace(std::move(*spawned));
  ASSERT_TRUE(shutdown_mcp_child(slot));

  EXPECT_TRUE(slot.closed.stop_requested());
  EXPECT_FALSE(slot.child.has_value());
  // The shell was reaped by the shutdown itself: it is no longer this process's child.
  const pid_t shell_wait = ::waitpid(shell, nullptr, WNOHANG);
  const int shell_errno = errno;
  EXPECT_EQ(shell_wait, -1);
  EXPECT_EQ(shell_errno, ECHILD);
  // Everything else of its group was killed: each one that comes to this process ends by SIGKILL,
  // and then the group is empty. The background sleep comes here unless it died first and the
  // shell, itself dying, reaped it on its way out.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-shell, &status, 0);
    if (pid == -1) {
      const int wait_errno = errno;
      ASSERT_EQ(wait_errno, ECHILD);
      break;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
  }
  const int background_signalled = ::kill(background, 0);
  const int background_errno = errno;
  EXPECT_EQ(background_signalled, -1) << "the background sleep outlived the shutdown";
  EXPECT_EQ(background_errno, ESRCH);
  const int signalled = ::kill(-shell, 0);
  const int kill_errno = errno;
  EXPECT_EQ(signalled, -1);
  EXPECT_EQ(kill_errno, ESRCH);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(TerminateChildJob, WithAnEmptySlotOnlyFiresTheClosedSignal) {
  McpChildSlot slot;
  terminate_child_job(slot);
  EXPECT_TRUE(slot.closed.stop_requested());
  EXPECT_FALSE(slot.child.has_value());
  EXPECT_TRUE(shutdown_mcp_child(slot));
}

}  // namespace
}  // namespace vlm::mcp
