// The handler of the front end's application commands (names without "plugin:"): matches the
// name byte for byte against the command table and hands the call to that command's glue.
// Synchronous commands have answered when it returns; the others answer later from a task on
// the asynchronous runtime (the managed CommandRuntime). Takes no lock.
#pragma once

#include "app/command_call.hpp"
#include "shell/app.hpp"

namespace vlm::app {

// True when the name is a known command (the call has been handed to its glue); false when it is
// not, and then `reply` is left unused.
bool dispatch_command(shell::App& app, shell::CommandRequest request, ReplySink reply);

// The shell's command handler: an unknown name is refused with "Command <name> not found".
void invoke_dispatcher(shell::App& app, shell::CommandRequest request, shell::Responder reply);

}  // namespace vlm::app
