// What a test needs to check the modes the program gives its files and folders.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace vlm::testing {

// The permission bits of `path` itself (a link is not followed), or 0 when it does not exist.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The common file mode creation mask of a desktop session for the holder's life, so that what the
// code does not restrict itself is readable by all.
class UsualUmask {
 public:
  UsualUmask() : before_(::umask(022)) {}
  ~UsualUmask() { ::umask(before_); }
  UsualUmask(const UsualUmask&) = delete;
  UsualUmask& operator=(const UsualUmask&) = delete;

 private:
  mode_t before_;
};

}  // namespace vlm::testing
