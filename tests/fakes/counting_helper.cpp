/*
 * Spawns a program with its standard output on a pipe, reads until the output ends, then collects
 * its exit status.
 */
#include "fakes/counting_helper.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace vlm::testing {

CountingRun run_counting_helper(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into words, which must not change until the spawn is done.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed before reading: the read loop ends only when no write
  // end is open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn " + program);
  }
  std::string printed;
  char buffer[64];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  CountingRun run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // A helper ended by SIGKILL gives killed and -1; another signal gives -1 alone.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // "12" and a newline give 12; output that doesn't start with a number throws.
  run.count = printed.empty() ? 0 : std::stol(printed);
  return run;
}

}  // namespace vlm::testing
