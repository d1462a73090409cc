// Child processes: the environment and descriptors a child gets, its process group, the time
// limit, cancellation and the output budget, for children started by posix_spawn and for those
// forked to be given an address-space limit; the limit itself and the baseline measured for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/platform/child_process.hpp"
#include "core/platform/sanitizer_environment.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::platform {
namespace {

ChildCommand shell(const std::string& script, std::optional<std::uint64_t> address_space_limit = std::nullopt) {
  ChildCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.env = minimal_environment();
  cmd.address_space_limit = address_space_limit;
  return cmd;
}

constexpr std::uint64_t kMiB = 1 << 20;

// The same promises hold for a child started by posix_spawn (no limit) and for one forked to be
// given an address-space limit (one far above what these shells need).
class ChildLaunch : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

INSTANTIATE_TEST_SUITE_P(Launches, ChildLaunch, ::testing::Values(std::nullopt, std::optional<std::uint64_t>(1024 * kMiB)),
                         [](const auto& info) {
                           return info.param ? std::string("ForkedWithLimits") : std::string("PosixSpawn");
                         });

TEST_P(ChildLaunch, ChildSeesOnlyTheMinimalEnvironment) {
  ::setenv("VLM_TEST_SECRET", "hunter2", 1);
  auto run = run_and_capture(shell("/usr/bin/env", GetParam()), 1 << 16, std::chrono::seconds(10), {});
  ::unsetenv("VLM_TEST_SECRET");
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_TRUE(run->exit.success());
  std::set<std::string> allowed{"PATH", "LANG", "HOME", "TMPDIR", "PWD"};
  for (const auto& [name, value] : sanitizer_environment()) allowed.insert(name);
  std::istringstream lines(run->output);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(allowed.contains(line.substr(0, line.find('=')))) << line;
  EXPECT_EQ(run->output.find("hunter2"), std::string::npos);
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer GLib's allocation settings reach the child's start as well.
  EXPECT_NE(run->output.find("\nG_SLICE=always-malloc\n"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("gc-friendly"), std::string::npos) << run->output;
#endif
}

TEST_P(ChildLaunch, NoDescriptorOfOursIsInherited) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto run = run_and_capture(shell("ls /proc/self/fd", GetParam()), 1 << 16, std::chrono::seconds(10), {});
  ::close(leaky);
  ASSERT_TRUE(run) << run.error().debug();
  std::istringstream fds(run->output);
  for (std::string fd; std::getline(fds, fd);) EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd;  // 3: ls's own listing
}

TEST_P(ChildLaunch, WorkingFolderAndExitStatus) {
  vlm::testing::TempDir dir;
  ChildCommand cmd = shell("pwd; exit 3", GetParam());
  cmd.working_dir = dir.path().string();
  auto run = run_and_capture(cmd, 1 << 16, std::chrono::seconds(10), {});
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->output, dir.path().string() + "\n");
  EXPECT_EQ(run->exit.status_text(), "exit code: 3");
  EXPECT_FALSE(run->exit.success());
}

TEST_P(ChildLaunch, TimeLimitKillsTheWholeGroup) {
  vlm::testing::TempDir dir;
  const auto pid_file = dir / "grandchild";
  // The shell starts a grandchild that would outlive it, records its pid, and waits.
  auto run = run_and_capture(shell("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", GetParam()), 1 << 16,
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

// Whether this process has a thread of that name asleep: a watch thread that has made its first
// pass and waits for the next.
bool a_thread_sleeps(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string called;
    if (!std::getline(comm, called) || called != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
  }
  return false;
}

// The watch waits for the child's end as it waits for a stop request, so with a pass far longer
// than the test, a child that ends, a stop asked for and the program's end each end the watch at
// once. A watch that saw them only at its next pass would be stuck there for the hour.
TEST_P(ChildLaunch, TheWatchSeesTheChildEndAndAStopWithoutWaitingForItsNextPass) {
  constexpr auto kPass = std::chrono::hours(1);
  const auto join_in_time = [](ChildWatch& watch) -> std::optional<ChildWatch::Outcome> {
    auto joined = std::async(std::launch::async, [&] { return watch.join(); });
    if (joined.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return joined.get();
    watch.request_stop();
    joined.wait();
    return std::nullopt;
  };
  // A child that ends once its input does; it says when it has started.
  ChildCommand reader = shell("echo started; read line; exit 7", GetParam());
  reader.stdin_mode = ChildOutput::Pipe;
  reader.stdout_mode = ChildOutput::Pipe;
  enum class End { ChildEnds, StopAsked, ProgramEnds };
  for (const End end : {End::ChildEnds, End::StopAsked, End::ProgramEnds}) {
    SCOPED_TRACE(end == End::ChildEnds   ? "the child ends"
                 : end == End::StopAsked ? "a stop is asked for"
                                         : "the program ends");
    util::reset_program_stop();
    auto child = spawn_child(reader);
    ASSERT_TRUE(child) << child.error().debug();
    ChildWatch watch(*child, {}, std::chrono::hours(2), std::chrono::duration_cast<std::chrono::milliseconds>(kPass));
    char said[8] = {};
    ASSERT_EQ(::read(child->stdout_pipe().get(), said, sizeof said), 8);
    ASSERT_EQ(std::string(said, 8), "started\n");
    // The watch has found the child running and waits: what ends the child now ends that wait.
    for (int i = 0; !a_thread_sleeps("child watch"); ++i) {
      ASSERT_LT(i, 1'000'000) << "the watch never waited";
      std::this_thread::yield();
    }
    switch (end) {
      case End::ChildEnds: child->stdin_pipe().reset(); break;
      case End::StopAsked: watch.request_stop(); break;
      case End::ProgramEnds: util::request_program_stop(); break;
    }
    const auto outcome = join_in_time(watch);
    ASSERT_TRUE(outcome) << "the watch waited for its next pass";
    switch (end) {
      case End::ChildEnds:
        EXPECT_EQ(outcome->stopped, WatchStop::None);
        ASSERT_TRUE(outcome->exit);
        EXPECT_EQ(outcome->exit->status_text(), "exit code: 7");
        break;
      case End::StopAsked: EXPECT_EQ(outcome->stopped, WatchStop::Requested); break;
      case End::ProgramEnds: EXPECT_EQ(outcome->stopped, WatchStop::Cancelled); break;
    }
    if (end != End::ChildEnds) {
      EXPECT_FALSE(outcome->exit);
    }
  }
  util::reset_program_stop();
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

// The program's end stops a run as its caller's cancellation does, at the watch's first pass when
// it was asked for before: a child that would sleep for a minute never gets to its exit.
TEST(ChildProcess, TheProgramsEndStopsARun) {
  util::reset_program_stop();
  util::request_program_stop();
  auto run = run_and_capture(shell("sleep 60; echo slept"), 1 << 16, std::chrono::hours(1), {});
  util::reset_program_stop();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::Cancelled);
}

TEST(ChildProcess, OutputBeyondTheBudgetStopsTheChild) {
  auto run = run_and_capture(shell("yes"), 100'000, std::chrono::seconds(10), {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "子进程输出超过限制");
}

TEST_P(ChildLaunch, MissingProgramFailsToStart) {
  ChildCommand cmd;
  cmd.program = "/nonexistent/program";
  cmd.env = minimal_environment();
  cmd.address_space_limit = GetParam();
  auto child = spawn_child(cmd);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ErrorKind::Io);
  EXPECT_NE(child.error().debug().find("No such file or directory"), std::string::npos) << child.error().debug();
}

TEST_P(ChildLaunch, LeadsItsOwnGroupWithInputFromNowhere) {
  auto run = run_and_capture(shell("echo $$; cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0", GetParam()), 1 << 16,
                             std::chrono::seconds(10), {});
  ASSERT_TRUE(run) << run.error().debug();
  std::istringstream lines(run->output);
  std::string pid, group, input;
  std::getline(lines, pid);
  std::getline(lines, group);
  std::getline(lines, input);
  EXPECT_EQ(group, pid);
  EXPECT_EQ(input, "/dev/null");
}

TEST_P(ChildLaunch, NoSignalIsBlockedOrIgnored) {
  // Blocked and ignored here, the signals must be open and at their defaults in the child. (Read
  // by grep itself: a shell would clear its mask on its own.)
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
  ChildCommand cmd;
  cmd.program = "/bin/grep";
  cmd.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  cmd.env = minimal_environment();
  cmd.address_space_limit = GetParam();
  auto run = run_and_capture(cmd, 1 << 16, std::chrono::seconds(10), {});
  ::sigaction(SIGUSR2, &before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run) << run.error().debug();
  std::istringstream lines(run->output);
  std::string name, blocked, ignored;
  lines >> name >> blocked >> name >> ignored;
  EXPECT_EQ(blocked, "0000000000000000");
  // (glibc's posix_spawn leaves its own two internal signals ignored; they are none of ours.)
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGUSR2 - 1)), 0u) << ignored;
}

TEST_P(ChildLaunch, StandardErrorCanGoToAFile) {
  vlm::testing::TempDir dir;
  testing::write_file(dir / "errors", "left from an earlier run, longer than what comes now\n");
  ChildCommand cmd = shell("echo said >&2; echo out", GetParam());
  cmd.stderr_mode = ChildOutput::File;
  cmd.stderr_path = (dir / "errors").string();
  auto run = run_and_capture(cmd, 1 << 16, std::chrono::seconds(10), {});
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->output, "out\n");
  EXPECT_EQ(testing::read_file(dir / "errors"), "said\n");
}

TEST(ChildProcess, AnAddressSpaceLimitAndNoCoreFileReachTheChild) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  // Our own soft limit allows core files, so that the child's 0 is its own.
  rlimit allow = core;
  allow.rlim_cur = core.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allow), 0);
  auto run = run_and_capture(shell("ulimit -v; ulimit -Hv; ulimit -c", 300 * kMiB), 1 << 16, std::chrono::seconds(10), {});
  ::setrlimit(RLIMIT_CORE, &core);
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->output, "307200\n307200\n0\n");  // KiB
}

TEST(ChildProcess, TheBaselineIsTheLeastAddressSpaceTheProgramRunsIn) {
  ChildCommand probe = shell("exit 0");
  auto baseline = measure_address_space_baseline(probe, 1024 * kMiB, std::chrono::seconds(10), {});
  ASSERT_TRUE(baseline) << baseline.error().debug();
  ASSERT_TRUE(*baseline) << "a shell runs within 1 GiB";
  EXPECT_EQ(**baseline % (4 * kMiB), 0u);
  auto runs_with = [&](std::uint64_t limit) {
    ChildCommand cmd = probe;
    cmd.address_space_limit = limit;
    auto run = run_and_capture(cmd, 1 << 16, std::chrono::seconds(10), {});
    return run && run->exit.success();
  };
  EXPECT_TRUE(runs_with(**baseline));
  EXPECT_FALSE(runs_with(**baseline - 4 * kMiB));
}

TEST(ChildProcess, ABaselineFollowsWhatTheProgramMaps) {
  // The helper maps the MiB it is given: 100 more than nothing is past the first guess of 64.
  auto baseline_mapping = [](const char* mib) {
    ChildCommand probe;
    probe.program = VLM_MAP_HELPER;
    probe.args = {mib};
    probe.env = minimal_environment();
    return measure_address_space_baseline(probe, 1024 * kMiB, std::chrono::seconds(10), {});
  };
  auto own = baseline_mapping("0");
  auto more = baseline_mapping("100");
  ASSERT_TRUE(own && *own) << (own ? "no baseline" : own.error().debug());
  ASSERT_TRUE(more && *more) << (more ? "no baseline" : more.error().debug());
  EXPECT_GE(**more, **own + 96 * kMiB);
  EXPECT_LE(**more, **own + 104 * kMiB);
}

TEST(ChildProcess, AProgramThatCannotRunWithinTheCeilingHasNoBaseline) {
  ChildCommand missing;
  missing.program = "/nonexistent/program";
  missing.env = minimal_environment();
  auto none = measure_address_space_baseline(missing, 1024 * kMiB, std::chrono::seconds(10), {});
  ASSERT_TRUE(none) << none.error().debug();
  EXPECT_FALSE(*none);
  auto too_big = measure_address_space_baseline(shell("exit 0"), kMiB, std::chrono::seconds(10), {});
  ASSERT_TRUE(too_big) << too_big.error().debug();
  EXPECT_FALSE(*too_big);
}

TEST(ChildProcess, MeasuringABaselineStopsWhenCancelled) {
  std::stop_source stop;
  stop.request_stop();
  auto baseline = measure_address_space_baseline(shell("exit 0"), 1024 * kMiB, std::chrono::seconds(10), stop.get_token());
  ASSERT_FALSE(baseline);
  EXPECT_EQ(baseline.error().kind(), ErrorKind::Cancelled);
}

TEST(ChildProcess, AProgramIdentityChangesWithItsFile) {
  vlm::testing::TempDir dir;
  testing::write_file(dir / "tool", "one");
  const auto first = program_identity((dir / "tool").string());
  ASSERT_TRUE(first);
  EXPECT_EQ(program_identity((dir / "tool").string()), first);
  testing::write_file(dir / "tool", "three");
  EXPECT_NE(program_identity((dir / "tool").string()), first);
  EXPECT_FALSE(program_identity((dir / "missing").string()));
}

// The detached child writes its arguments, its folder and whether it leads its own session into a
// pipe; the test reads the pipe until the child closes it.
TEST(ChildProcess, ADetachedChildGetsItsArgumentsAndFolderInANewSession) {
  testing::TempDir dir;
  const auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto script = dir / "child.sh";
  testing::write_file(script,
                      "#!/bin/sh\n{ printf '[%s]\\n' \"$@\"; pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; } > \"$REPORT\"\n");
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
