// The process's termination signals and the moment its end begins. A signal's handler only marks
// the end and wakes the main loop; the loop then hands the signal on before any other source that
// is ready in the same pass, so a launch or a page's command that arrives with it is never taken
// as if the program went on.
#pragma once

namespace vlm::shell {

// Installs, once for the process, the handlers of SIGTERM, and of SIGINT and SIGHUP where they
// still have their default action (a program started with one ignored keeps ignoring it). Each
// signal then calls `on_signal` on the main loop, ahead of the sources of default priority.
// Later calls change nothing; the handlers stay until the process ends.
void watch_termination_signals(void (*on_signal)());

// Whether the process's end has begun: a termination signal was delivered, whether or not the
// main loop has handled it yet, or the application was asked to exit. Never cleared.
bool instance_ending();
void mark_instance_ending();

}  // namespace vlm::shell
