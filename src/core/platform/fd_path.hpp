// The path the kernel holds for an open descriptor (/proc/self/fd/N): the Linux form of a
// handle's final path name. Reads /proc; holds no lock.
#pragma once

#include <optional>
#include <string>

namespace vlm::platform {

// None when /proc is not available or the link cannot be read.
std::optional<std::string> descriptor_path(int fd);

}  // namespace vlm::platform
