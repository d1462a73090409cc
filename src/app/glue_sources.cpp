// Glue of the mod source commands: the keys from the agent runtime's credential store, the
// resolution store of the agent runtime, and the running dependency checks and graph resolver of
// the application state. Each call builds its own registry of sources; the requests to the sites
// stop when the runtime shuts down, and at the program's stop.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "core/util/uuid.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::app::glue {
namespace {

template <typename T>
auto record_reader() {
  return [](const nlohmann::json& value) { return json::from_value<T>(value); };
}

}  // namespace

void search_mods(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("agent");
  if (!runtime) return call.refuse(runtime.error());
  auto query = call.record_arg<records::SearchQuery>("query", record_reader<records::SearchQuery>());
  if (!query) return call.refuse(query.error());
  run_blocking_task(call,
                    [runtime = std::move(*runtime), query = std::move(*query)](std::stop_token stop) -> Result<std::string> {
                      const credentials::SecretService secrets(runtime.db, runtime.credentials);
                      auto registry = sources::load_source_credentials(secrets);
                      if (!registry) return fail(std::move(registry.error()));
                      auto result = sources::search_mod_sources(*registry, query, stop);
                      if (!result) return fail(std::move(result.error()));
                      return json::write(*result);
                    });
}

void resolve_mod(CommandCall& call) {
  auto runtime = call.state<RuntimeServices>("agent");
  if (!runtime) return call.refuse(runtime.error());
  auto request = call.record_arg<records::ResolveRequest>("request", record_reader<records::ResolveRequest>());
  if (!request) return call.refuse(request.error());
  run_blocking_task(
      call, [runtime = std::move(*runtime), request = std::move(*request)](std::stop_token stop) -> Result<std::string> {
        sources::ModResolution resolution;
        {
          const credentials::SecretService secrets(runtime.db, runtime.credentials);
          auto registry = sources::load_source_credentials(secrets);
          if (!registry) return fail(std::move(registry.error()));
          auto resolved = sources::resolve_mod_checked(*registry, request, stop);
          if (!resolved) return fail(std::move(resolved.error()));
          resolution = std::move(*resolved);
        }
        auto view = sources::record_download_resolution(*runtime.resolutions, std::nullopt, std::move(resolution));
        if (!view) return fail(std::move(view.error()));
        return json::write(*view);
      });
}

void list_mod_versions(CommandCall& call) {
  auto request = call.record_arg<records::VersionListRequest>("request", record_reader<records::VersionListRequest>());
  if (!request) return call.refuse(request.error());
  run_blocking_task(call, [request = std::move(*request)](std::stop_token stop) -> Result<std::string> {
    auto registry = sources::build_mod_source_registry(std::nullopt, std::nullopt, std::nullopt);
    if (!registry) return fail(std::move(registry.error()));
    auto list = sources::list_mod_versions_checked(*registry, request, stop);
    if (!list) return fail(std::move(list.error()));
    return json::write(*list);
  });
}

void resolve_modrinth_dependency_graph(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto request = call.record_arg<records::DependencyGraphRequest>("request",
                                                                  record_reader<records::DependencyGraphRequest>());
  if (!request) return call.refuse(request.error());
  auto operation_id = call.optional_arg<std::string>("operationId");
  if (!operation_id) return call.refuse(operation_id.error());
  if (*operation_id && !util::is_uuid_text(**operation_id)) {
    return call.refuse(invalid_args_text("operationId", call.command(), "invalid UUID"));
  }
  run_blocking(call,
               [state = std::move(*state), request = std::move(*request),
                operation_id = std::move(*operation_id)]() -> Result<std::string> {
                 auto registration = state.dependency_checks->register_check(operation_id);
                 if (!registration) return fail(std::move(registration.error()));
                 // The registration ends with this body, on success, failure or cancellation alike.
                 auto graph = state.modrinth_graph(request, registration->token());
                 if (!graph) return fail(std::move(graph.error()));
                 return json::write(*graph);
               });
}

}  // namespace vlm::app::glue
