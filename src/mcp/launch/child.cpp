/*
 * Starts a stdio server's process after checking that its program can be run. The file is checked
 * before the spawn so that a missing program and an unusable one give the user different texts. A
 * bare name is first turned into an absolute path; a name with a slash is checked as it stands.
 * The child is returned once both of its pipes are present.
 */
#include "mcp/launch/child.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vlm::mcp {
namespace {

// The first executable file of that name in the PATH the child receives; ENOENT when there is
// none, EACCES when only a file without execute permission is there.
Result<std::string> find_in_child_path(const platform::ChildCommand& command, int& system_error) {
  std::string path;
  for (const auto& [name, value] : command.env) {
    // With several PATH entries the last one wins; with none, path stays empty and the search ends
    // in ENOENT.
    if (name == "PATH") path = value;
  }
  bool found_unusable = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The end is capped at the path's size, so the last folder needs no colon after it. For
    // "/a:/b" the folders are "/a" (0 to 2) and "/b" (3 to 5); start then becomes 6 and the loop
    // stops.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;  // relative entries would depend on our folder
    const std::string candidate = folder + "/" + command.program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The search goes on, since a later folder may hold an executable file of the same name; the
    // flag matters when none does.
    found_unusable = true;
  }
  system_error = found_unusable ? EACCES : ENOENT;
  return fail(mcp_spawn_error(system_error));
}

}  // namespace

AppError mcp_spawn_error(int system_error) {
  // ENOTDIR means that a part of the path is not a folder, so the program cannot exist there.
  if (system_error == ENOENT || system_error == ENOTDIR) return AppError::other(std::string(kProgramNotFoundText));
  return AppError::other(std::string(kSpawnFailedText));
}

Result<platform::Child> spawn_mcp_child(platform::ChildCommand command) {
  if (command.program.find('/') == std::string::npos) {
    int system_error = 0;
    auto resolved = find_in_child_path(command, system_error);
    if (!resolved) return fail(std::move(resolved.error()));
    command.program = std::move(*resolved);
  } else {
    struct stat info {};
    if (::stat(command.program.c_str(), &info) != 0) return fail(mcp_spawn_error(errno));
    // Folders often carry the execute bit too, so the regular-file test is needed beside access.
    if (!S_ISREG(info.st_mode) || ::access(command.program.c_str(), X_OK) != 0) return fail(mcp_spawn_error(EACCES));
  }
  auto child = platform::spawn_child(command);
  if (!child) return fail(AppError::other(std::string(kSpawnFailedText)));
  if (!child->stdout_pipe()) return fail(AppError::other(std::string(kMissingStdoutText)));
  if (!child->stdin_pipe()) return fail(AppError::other(std::string(kMissingStdinText)));
  return child;
}

}  // namespace vlm::mcp
