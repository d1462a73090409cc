// The start of a desktop launch that inherited SIGHUP or SIGINT ignored (nohup, a shell's
// background job): it was meant to outlive its terminal, and so must everything it starts. A
// terminal's hangup reaches the job's whole process group and Ctrl+C the foreground group; the
// web engine's processes would be in that group with both signals at their default action. Such a
// launch therefore moves into a session of its own before the program starts its work.
#pragma once

namespace vlm::app {

// Called first in main with main's own `argv`. A library's initialiser may already have started
// a thread, but the program has started none and no child. With neither signal ignored, or in a
// process that leads its session already, it does nothing. Otherwise the process leaves its
// session: at once when it leads no process group. A group leader cannot, so it starts the
// program once more in a child that leads a session of its own: a new image of the launch's own
// file, run from a descriptor opened before the child exists (whatever has been renamed over its
// path since), with the same arguments and environment. The new image takes the launch's name
// here, at its start, so that process lists show it as they show the launch. The launch keeps the
// ignore, hands the child SIGTERM and every other termination signal it does not ignore (one that
// comes before the child exists waits for it), and exits with the child's status, never returning
// from here. The child starts with those signals at their default action, so that one handed on
// ends it before the program's own handler is in place, and is ended as by SIGTERM should the
// launch die first. When the child cannot be started, it returns and the program runs in the
// terminal's session, with those signals at their default action (SIGTERM too) until the
// program's own handlers are in place; one that came meanwhile ends it.
void leave_terminal_session_if_signals_ignored(char** argv);

}  // namespace vlm::app
