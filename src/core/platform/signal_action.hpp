// What a signal does in this process, and a handler put in its place. Touches only the process's
// signal dispositions.
#pragma once

namespace vlm::platform {

enum class SignalAction {
  Default,  // the system's default action
  Ignored,  // SIG_IGN: inherited (nohup, a shell's background job) or set since
  Handled,  // a handler of the process's own
};

SignalAction signal_action(int signal_number);

// Installs `handler` for `signal_number`, with interrupted system calls restarted and nothing
// else blocked while it runs.
void handle_signal(int signal_number, void (*handler)(int));

// Puts `signal_number` back to the system's default action, whatever was inherited or set.
void restore_default_action(int signal_number);

}  // namespace vlm::platform
