// The message the page's channel sends for one command: {"cmd", "args"} for JSON arguments or
// {"cmd", "raw" (base64), "headers"} for raw bytes. Pure.
#pragma once

#include <string_view>

#include "shell/app.hpp"

namespace vlm::shell {

// Reads the command name, arguments, raw bytes and headers; window labels and grants are left
// to the caller. Fails with Invalid on anything else.
Result<CommandRequest> parse_command_envelope(std::string_view message);

}  // namespace vlm::shell
