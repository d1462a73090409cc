// Glue of the adapter package publication commands: reading one record, paging the records, and
// reconciling one against the maker platform. The reads run on the blocking pool; the
// reconciliation waits on the platform as a task of the runtime.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "games/plugin_publish_records/store.hpp"
#include "mcp/plugin_publish_remote/reconcile.hpp"
#include "storage/credentials/secret_refs.hpp"

namespace vlm::app::glue {

void get_plugin_publication(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [db = state->db, id = std::move(*id)]() -> Result<std::string> {
    auto record = plugin_publish::load_plugin_publication_locked(db, id);
    if (!record) return fail(std::move(record.error()));
    return json::write(*record);
  });
}

void list_plugin_publications(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto before = call.optional_arg<std::string>("before");
  if (!before) return call.refuse(before.error());
  run_blocking(call, [db = state->db, before = std::move(*before)]() -> Result<std::string> {
    auto page = plugin_publish::list_plugin_publication_records(db, before);
    if (!page) return fail(std::move(page.error()));
    return json::write(*page);
  });
}

void reconcile_plugin_publication(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto runtime = call.state<RuntimeServices>("agent");
  if (!runtime) return call.refuse(runtime.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_task(call,
           [ctx = transaction_context(*state), runtime = std::move(*runtime),
            id = std::move(*id)](std::stop_token stop) -> Result<std::string> {
             const credentials::SecretService secrets(runtime.db, runtime.credentials);
             auto outcome = plugin_publish::reconcile_plugin_publication(ctx, secrets, id, stop);
             if (!outcome) return fail(std::move(outcome.error()));
             return nlohmann::json(plugin_publish::reconcile_outcome_text(*outcome)).dump();
           });
}

}  // namespace vlm::app::glue
