// The shell's opener for the back end: hands a URI (a "steam:" address, a folder's file:// URI) to
// the system's default handler on the GTK main loop and reports the system's answer. Called from
// worker threads; blocks until the main loop has run the hand-over.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "shell/app.hpp"

namespace vlm::shell {

// Other carrying the system's error text when the handler refuses.
Status shell_open(App& app, std::string_view uri);

// The file:// URI of an absolute path, every byte outside the unreserved set escaped.
std::string file_uri(std::string_view path);

#ifdef VLM_TEST_BUILD
// Test builds: every URI goes to `recorder` instead of the system (an empty one restores it).
void set_shell_open_recorder_for_testing(std::function<Status(std::string_view uri)> recorder);
#endif

}  // namespace vlm::shell
