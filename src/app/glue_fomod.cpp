// Glue of the FOMOD preview command: the data root from the application state; the preview runs
// on the blocking pool with a token nothing cancels.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "mods/fomod/payload_preview.hpp"

namespace vlm::app::glue {

void preview_fomod(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto path = call.arg<std::string>("artifactPath");
  if (!path) return call.refuse(path.error());
  run_blocking(call, [roots = state->roots, path = std::move(*path)]() -> Result<std::string> {
    auto preview = fomod::preview_fomod_payload(roots, path, {});
    if (!preview) return fail(preview.error());
    return fomod::write_fomod_preview_json(*preview);
  });
}

}  // namespace vlm::app::glue
