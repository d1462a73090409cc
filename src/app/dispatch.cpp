#include "app/dispatch.hpp"

namespace vlm::app {

void invoke_dispatcher(shell::App& /*app*/, shell::CommandRequest request, shell::Responder reply) {
  // The command table fills this in; a name it does not know is refused like this.
  reply.reject_text("Command " + request.command + " not found");
}

}  // namespace vlm::app
