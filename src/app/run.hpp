// The desktop mode: assembles the application on the shell and runs its event loop until the
// process ends. Also the three callbacks of the program's own: the hand-over of a later launch,
// the window-destroyed sweep of attachment conversions, and the exit work.
#pragma once

#include "app/app_config.hpp"
#include "app/exit_work.hpp"
#include "shell/app.hpp"

namespace vlm::app {

class AsyncRuntime;

struct RunOptions {
  bool automation = false;  // honoured by test builds only
};

// Never returns: the process exits with the event loop's exit code.
[[noreturn]] void run(const RunOptions& options);

// A later launch handed over: show the window "main" and give it the focus; the launch's
// arguments and working directory are dropped.
void focus_main_window(shell::App& app, std::vector<std::string> args, std::string cwd);

// On a destroyed window, cancels that window's attachment conversions.
void release_window_conversions(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// What ends after the event loop, before the managed state is released: the program's stop is
// raised, every MCP connection closed, and the command runtime shut down with its pools.
void end_program_work(shell::App& app, AsyncRuntime& runtime);

// The exit work: an exit request raises the program's stop. `install_on_exit` lives as long as
// the event loop.
void handle_run_event(bool& install_on_exit, shell::App& app, const shell::RunEvent& event, const ExitServices& services);

}  // namespace vlm::app
