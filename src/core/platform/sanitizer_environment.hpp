// What every child process starts with beyond the environment it is given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vlm::platform {

// In a build under the address sanitizer, GLib's allocation settings of this process (G_SLICE and
// G_DEBUG), which GLib reads only from the environment a process starts with: a child gets each
// that the environment it is given does not name. Nothing in any other build.
std::vector<std::pair<std::string, std::string>> sanitizer_environment();

}  // namespace vlm::platform
