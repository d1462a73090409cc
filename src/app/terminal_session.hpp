// The start of a desktop launch that inherited SIGHUP or SIGINT ignored (nohup, a shell's
// background job): it was meant to outlive its terminal, and so must everything it starts. A
// terminal's hangup reaches the job's whole process group and Ctrl+C the foreground group; the
// web engine's processes would be in that group with both signals at their default action. Such a
// launch therefore moves into a session of its own before anything else runs.
#pragma once

namespace vlm::app {

// Called first in main, before any thread or child exists. With neither signal ignored, or in a
// process that leads its session already, it does nothing. Otherwise the process leaves its
// session: at once when it leads no process group; a group leader cannot, so it forks once. The
// parent then keeps the ignore, hands every termination signal it does not ignore on to the child,
// and exits with the child's status, never returning from here; the child, which is ended as by
// SIGTERM should the parent die first, returns and runs the program.
void leave_terminal_session_if_signals_ignored();

}  // namespace vlm::app
