// Glue of the dependency commands: the record check, the review of a download's dependency graph
// and their cancellation through the registry of running dependency operations in the
// application state.
#include <memory>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "core/util/uuid.hpp"
#include "mods/install_dependencies/check.hpp"
#include "mods/install_dependencies/graph_review.hpp"
#include "mods/install_dependencies/registry.hpp"

namespace vlm::app::glue {
namespace {

constexpr std::string_view kOperationIdKey = "operationId";

std::expected<records::CheckRequest, json::ReadError> read_check_request(const nlohmann::json& value) {
  return json::from_value<records::CheckRequest>(value);
}

std::expected<records::GraphReviewRequest, json::ReadError> read_review_request(const nlohmann::json& value) {
  return json::from_value<records::GraphReviewRequest>(value);
}

// The optional operation id: a UUID text.
std::expected<std::optional<std::string>, Refusal> operation_id_arg(const CommandCall& call) {
  auto id = call.optional_arg<std::string>(kOperationIdKey);
  if (!id) return std::unexpected(id.error());
  if (*id && !util::is_uuid_text(**id)) {
    return std::unexpected(invalid_args_text(kOperationIdKey, call.command(), "expected a UUID"));
  }
  return id;
}

using HeldOperation = std::shared_ptr<install_dependencies::DependencyCheckRegistration>;

// Registers the call's operation id for as long as its body runs: the body drops the registration
// when it ends, whatever its outcome, which frees the id again. Null once the call is answered.
HeldOperation hold_operation(CommandCall& call, const AppState& state) {
  auto operation_id = operation_id_arg(call);
  if (!operation_id) {
    call.refuse(operation_id.error());
    return nullptr;
  }
  auto registration = state.dependency_checks->register_check(std::move(*operation_id));
  if (!registration) {
    call.answer(Result<std::string>(fail(registration.error())));
    return nullptr;
  }
  return std::make_shared<install_dependencies::DependencyCheckRegistration>(std::move(*registration));
}

}  // namespace

void check_modrinth_dependencies(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto request = call.record_arg<records::CheckRequest>("request", read_check_request);
  if (!request) return call.refuse(request.error());
  auto held = hold_operation(call, *state);
  if (!held) return;
  // The body owns the registration alone, so that dropping it frees the id before the answer
  // leaves, even when the body ends before this function has returned.
  run_blocking(call,
               [db = state->db, request = std::move(*request), held = std::move(held)]() mutable -> Result<std::string> {
                 auto result = install_dependencies::check_declared_dependencies(db, request, held->token());
                 held.reset();
                 if (!result) return fail(result.error());
                 return json::write(*result);
               });
}

void review_modrinth_dependency_graph(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto request = call.record_arg<records::GraphReviewRequest>("request", read_review_request);
  if (!request) return call.refuse(request.error());
  auto held = hold_operation(call, *state);
  if (!held) return;
  const install_dependencies::ReviewEnvironment env{state->db, state->roots.data_root};
  // The graph is resolved between the two stages without any lock held; the whole review runs
  // off the command workers, and its registration ends with it whatever the outcome.
  run_blocking(call,
               [env, resolver = state->modrinth_graph, request = std::move(*request),
                held = std::move(held)]() mutable -> Result<std::string> {
                 auto review = install_dependencies::review_dependency_graph(env, request, resolver, held->token());
                 held.reset();
                 if (!review) return fail(review.error());
                 return json::write(*review);
               });
}

void cancel_modrinth_dependency_graph(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>(kOperationIdKey);
  if (!id) return call.refuse(id.error());
  if (!util::is_uuid_text(*id)) return call.refuse(invalid_args_text(kOperationIdKey, call.command(), "expected a UUID"));
  call.answer(Result<std::string>(state->dependency_checks->cancel(*id) ? "true" : "false"));
}

}  // namespace vlm::app::glue
