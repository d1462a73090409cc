#include "app/dispatch.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "app/async_runtime.hpp"
#include "app/command_table.hpp"
#include "core/logging/guarded.hpp"

namespace vlm::app {
namespace {

// A glue that throws answers its call with the error, so the page never waits for an answer that
// cannot come; the thread it ran on goes on.
void run_glue(const CommandGlue& glue, CommandCall& call) {
  auto done = vlm::run_guarded("command " + call.command(), [&]() -> Status {
    glue(call);
    return {};
  });
  if (!done && call.awaits_answer()) call.answer(done);
}

}  // namespace

bool dispatch_command(shell::App& app, shell::CommandRequest request, ReplySink reply) {
  const CommandEntry* entry = find_command(request.command);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::Sync) {
    CommandCall call(app, std::move(request), std::move(reply), entry->usage_event);
    run_glue(entry->glue, call);
    return true;
  }
  auto* runtime = app.try_state<CommandRuntime>();
  if (runtime == nullptr || !runtime->runtime) {
    // Cannot happen once the program is assembled: the runtime is managed before the window opens.
    reply(false,
          nlohmann::json("state not managed for the asynchronous runtime of command `" + request.command + "`").dump());
    return true;
  }
  auto call = std::make_shared<CommandCall>(app, std::move(request), std::move(reply), entry->usage_event);
  runtime->runtime->spawn([call, glue = entry->glue](std::stop_token) { run_glue(glue, *call); });
  return true;
}

void invoke_dispatcher(shell::App& app, shell::CommandRequest request, shell::Responder reply) {
  const std::string name = request.command;
  const bool known = dispatch_command(app, std::move(request), [reply](bool ok, std::string json) {
    if (ok) {
      reply.resolve(std::move(json));
    } else {
      reply.reject(std::move(json));
    }
  });
  if (!known) reply.reject_text("Command " + name + " not found");
}

}  // namespace vlm::app
