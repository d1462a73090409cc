// An owned file descriptor and the two small I/O loops the credential files need.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vlm::credentials {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports a failing close (which can carry a delayed write error).
  Status close_checked(const std::filesystem::path& path);

 private:
  int fd_;
};

// Writes every byte, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);
// Reads until end of file or until `limit` bytes are in `out`.
Status read_up_to(int fd, std::size_t limit, std::string& out);

}  // namespace vlm::credentials
