// The shell's opener for the back end: hands a URI (a "steam:" address, a folder's file:// URI) to
// the system's default handler on the GTK main loop and reports the system's answer. Called from
// worker threads; blocks until the main loop has run the hand-over, or until the program's end,
// after which the main loop may never run it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "shell/app.hpp"

namespace vlm::shell {

// Other carrying the system's error text when the handler refuses. Cancelled once the program's
// end was asked for: at once, without asking the main loop, when it was asked before the call;
// when it comes while the hand-over waits, as soon as it comes (the hand-over, if the loop still
// runs it, then asks the system nothing).
Status shell_open(App& app, std::string_view uri);

// The file:// URI of an absolute path, every byte outside the unreserved set escaped.
std::string file_uri(std::string_view path);

#ifdef VLM_TEST_BUILD
// Test builds: every URI goes to `recorder` instead of the system (an empty one restores it).
void set_shell_open_recorder_for_testing(std::function<Status(std::string_view uri)> recorder);
// Test builds: `hook` runs on the calling thread right after a hand-over was queued on the main
// loop (an empty one removes it).
void set_shell_open_posted_hook_for_testing(std::function<void()> hook);
#endif

}  // namespace vlm::shell
