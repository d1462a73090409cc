/*
 * Blocks until a path exists or the time is up, sleeping on inotify events of the parent folder
 * and checking the path itself after each wake-up.
 */
#include "fakes/file_wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace vlm::testing {

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The folder is watched because the file may not exist yet; events for other names only cause
  // another check.
  if (::inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + path.parent_path().string());
  }
  // Looked at once the watch is in place, so that a file made before it is not missed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    char events[4096];
    // Empties the event queue, or the next poll would return at once; the non-blocking descriptor
    // ends the loop when nothing is left.
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  return true;
}

}  // namespace vlm::testing
