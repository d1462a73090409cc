// The handler of the front end's application commands (names without "plugin:").
#pragma once

#include "shell/app.hpp"

namespace vlm::app {

void invoke_dispatcher(shell::App& app, shell::CommandRequest request, shell::Responder reply);

}  // namespace vlm::app
