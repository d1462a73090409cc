// Child processes: the environment and descriptors a child gets, its process group, the time
// limit, cancellation and the output budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/platform/child_process.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::platform {
namespace {

ChildCommand shell(const std::string& script) {
  ChildCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.env = minimal_environment();
  return cmd;
}

TEST(ChildProcess, ChildSeesOnlyTheMinimalEnvironment) {
  ::setenv("VLM_TEST_SECRET", "hunter2", 1);
  auto run = run_and_capture(shell("/usr/bin/env"), 1 << 16, std::chrono::seconds(10), {});
  ::unsetenv("VLM_TEST_SECRET");
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_TRUE(run->exit.success());
  std::istringstream lines(run->output);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(name == "PATH" || name == "LANG" || name == "HOME" || name == "TMPDIR" || name == "PWD") << line;
  }
  EXPECT_EQ(run->output.find("hunter2"), std::string::npos);
}

TEST(ChildProcess, NoDescriptorOfOursIsInherited) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto run = run_and_capture(shell("ls /proc/self/fd"), 1 << 16, std::chrono::seconds(10), {});
  ::close(leaky);
  ASSERT_TRUE(run) << run.error().debug();
  std::istringstream fds(run->output);
  for (std::string fd; std::getline(fds, fd);) EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd;  // 3: ls's own listing
}

TEST(ChildProcess, WorkingFolderAndExitStatus) {
  vlm::testing::TempDir dir;
  ChildCommand cmd = shell("pwd; exit 3");
  cmd.working_dir = dir.path().string();
  auto run = run_and_capture(cmd, 1 << 16, std::chrono::seconds(10), {});
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->output, dir.path().string() + "\n");
  EXPECT_EQ(run->exit.status_text(), "exit code: 3");
  EXPECT_FALSE(run->exit.success());
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroup) {
  vlm::testing::TempDir dir;
  const auto pid_file = dir / "grandchild";
  // The shell starts a grandchild that would outlive it, records its pid, and waits.
  auto run = run_and_capture(shell("sleep 60 & echo $! > '" + pid_file.string() + "'; wait"), 1 << 16,
                             std::chrono::milliseconds(300), {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "子进程超时");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with the group: gone (or a zombie of init) within a moment.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, CancellationStopsTheChild) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = run_and_capture(shell("sleep 60"), 1 << 16, std::chrono::seconds(30), stop.get_token());
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ChildProcess, OutputBeyondTheBudgetStopsTheChild) {
  auto run = run_and_capture(shell("yes"), 100'000, std::chrono::seconds(10), {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "子进程输出超过限制");
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  ChildCommand cmd;
  cmd.program = "/nonexistent/program";
  cmd.env = minimal_environment();
  auto child = spawn_child(cmd);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ErrorKind::Io);
}

// The detached child writes its arguments, its folder and whether it leads its own session into a
// pipe; the test reads the pipe until the child closes it.
TEST(ChildProcess, ADetachedChildGetsItsArgumentsAndFolderInANewSession) {
  testing::TempDir dir;
  const auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto script = dir / "child.sh";
  testing::write_file(script, "#!/bin/sh\n{ printf '[%s]\\n' \"$@\"; pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; } > \"$REPORT\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto env = minimal_environment();
  env.emplace_back("REPORT", fifo.string());
  auto pid = spawn_detached(script.string(), dir.path().string(), env, {"first arg", "", "--x=1"});
  ASSERT_TRUE(pid) << pid.error().display();

  UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));  // waits for the child to open it
  ASSERT_TRUE(fd);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  const std::string expected_start = "[first arg]\n[]\n[--x=1]\n" + std::filesystem::canonical(dir.path()).string() + "\n";
  EXPECT_TRUE(report.starts_with(expected_start)) << report;
  // The child leads its own session: its session id is its process id.
  std::istringstream rest(report.substr(std::min(report.size(), expected_start.size())));
  std::string sid, own;
  rest >> sid >> own;
  EXPECT_EQ(sid, own) << report;
  EXPECT_EQ(own, std::to_string(*pid));
}

TEST(ChildProcess, FindsProgramsOnPath) {
  EXPECT_EQ(find_program_on_path("sh").value_or("").ends_with("/sh"), true);
  EXPECT_FALSE(find_program_on_path("vlm-no-such-program"));
  EXPECT_FALSE(find_program_on_path("../sh"));
}

}  // namespace
}  // namespace vlm::platform
