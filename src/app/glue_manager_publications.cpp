// Glue of the manager plug-in publication commands: one record, pages of records, the automatic
// preview, publishing, reconciling and the account's own plug-ins. The reads run on the blocking
// pool; the rest wait on the maker platform or the model as tasks of the runtime, each stopped
// with the runtime (and, in the HTTP client, at the program's stop).
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "mcp/manager_publication_remote/remote_session.hpp"
#include "model/manager_publication/checks.hpp"
#include "model/manager_publication/store.hpp"
#include "model/manager_publication_auto/services.hpp"

namespace vlm::app::glue {
namespace {

namespace mp = manager_publication;

// What the commands that reach the platform share: the database, the credentials and the
// platform's connector. Refuses the call (and gives none) when the state is not managed.
std::optional<mp::ManagerPublicationContext> publication_context(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) {
    call.refuse(state.error());
    return std::nullopt;
  }
  auto runtime = call.state<RuntimeServices>("agent");
  if (!runtime) {
    call.refuse(runtime.error());
    return std::nullopt;
  }
  return mp::ManagerPublicationContext{.tx = transaction_context(*state),
                                       .credentials = runtime->credentials,
                                       .connect_remote = mp::platform_manager_remote_connector()};
}

Result<std::string> record_text(Result<records::PublicationRecord> record) {
  if (!record) return fail(std::move(record.error()));
  return json::write(*record);
}

}  // namespace

void get_manager_publication(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_blocking(call, [db = state->db, id = std::move(*id)]() -> Result<std::string> {
    return record_text(mp::read_manager_publication(db, id));
  });
}

void list_manager_publications(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto before = call.optional_arg<std::string>("before");
  if (!before) return call.refuse(before.error());
  run_blocking(call, [db = state->db, before = std::move(*before)]() -> Result<std::string> {
    auto page = mp::list_manager_publication_records(db, before);
    if (!page) return fail(std::move(page.error()));
    return json::write(*page);
  });
}

void prepare_auto_manager_publication(CommandCall& call) {
  auto ctx = publication_context(call);
  if (!ctx) return;
  auto draft_id = call.optional_arg<std::string>("draftId");
  if (!draft_id) return call.refuse(draft_id.error());
  auto slug = call.optional_arg<std::string>("slug");
  if (!slug) return call.refuse(slug.error());
  run_task(call,
           [ctx = std::move(*ctx), choice = mp::PublicationSourceChoice{std::move(*draft_id), std::move(*slug)}](
               std::stop_token stop) -> Result<std::string> {
             return record_text(mp::prepare_auto_manager_publication(ctx, choice, stop));
           });
}

void publish_manager_publication(CommandCall& call) {
  auto ctx = publication_context(call);
  if (!ctx) return;
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  auto digest = call.arg<std::string>("digest");
  if (!digest) return call.refuse(digest.error());
  auto confirmation = call.arg<std::string>("confirmation");
  if (!confirmation) return call.refuse(confirmation.error());
  run_task(call,
           [ctx = std::move(*ctx), id = std::move(*id), digest = std::move(*digest),
            confirmation = std::move(*confirmation)](std::stop_token stop) -> Result<std::string> {
             if (auto ok = mp::check_publish_confirmation(confirmation); !ok) return fail(std::move(ok.error()));
             // Only the program's end stops a publish half-way, and leaves it as a kill there would: its
             // record stays pending or unknown until a reconcile settles it.
             return record_text(mp::publish_manager_publication(ctx, id, digest, stop));
           });
}

void reconcile_manager_publication(CommandCall& call) {
  auto ctx = publication_context(call);
  if (!ctx) return;
  auto id = call.arg<std::string>("id");
  if (!id) return call.refuse(id.error());
  run_task(call, [ctx = std::move(*ctx), id = std::move(*id)](std::stop_token stop) -> Result<std::string> {
    auto outcome = mp::reconcile_manager_publication(ctx, id, stop);
    if (!outcome) return fail(std::move(outcome.error()));
    return nlohmann::json(mp::reconcile_outcome_text(*outcome)).dump();
  });
}

void list_my_manager_plugins(CommandCall& call) {
  auto ctx = publication_context(call);
  if (!ctx) return;
  auto limit = call.optional_arg<std::uint32_t>("limit");
  if (!limit) return call.refuse(limit.error());
  auto offset = call.optional_arg<std::uint32_t>("offset");
  if (!offset) return call.refuse(offset.error());
  run_task(call, [ctx = std::move(*ctx), limit = *limit, offset = *offset](std::stop_token stop) -> Result<std::string> {
    auto page = mp::list_my_manager_plugins(ctx, limit, offset, stop);
    if (!page) return fail(std::move(page.error()));
    return json::write(*page);
  });
}

}  // namespace vlm::app::glue
