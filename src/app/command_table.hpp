// The table of the front end's commands: each name with whether it answers before the dispatcher
// returns (synchronous) or from a task on the asynchronous runtime, its glue, and the usage event
// it queues after success. A command joins the table when its owner exists: one line here and
// its glue beside the others.
#pragma once

#include <span>
#include <string_view>

#include "app/command_call.hpp"

namespace vlm::app {

enum class CommandMode { Sync, Async };

using CommandGlue = void (*)(CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandGlue glue;
  std::string_view usage_event;  // empty: none
};

std::span<const CommandEntry> command_table();

// The entry whose name has exactly these bytes (no case folding, trimming or normalising), or
// nullptr. Never allocates.
const CommandEntry* find_command(std::string_view name);

}  // namespace vlm::app
