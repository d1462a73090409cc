// Glue of the download commands: the task registry and the data root from the application state,
// the resolution store from the agent runtime, the library when it accepts downloads, and the
// application handle for the progress events.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/runtime_services.hpp"
#include "web/download_tasks/download_commands.hpp"

namespace vlm::app::glue {

// Gathers what the download needs from three places, the application state, the runtime services
// and the app handle, and leaves the work to download_tasks::download_mod on the blocking pool.
void download_mod(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto runtime = call.state<RuntimeServices>("agent");
  if (!runtime) return call.refuse(runtime.error());
  auto task_id = call.arg<std::string>("taskId");
  if (!task_id) return call.refuse(task_id.error());
  auto resolution_id = call.optional_arg<std::string>("resolutionId");
  if (!resolution_id) return call.refuse(resolution_id.error());
  auto artifact_id = call.optional_arg<std::string>("artifactId");
  if (!artifact_id) return call.refuse(artifact_id.error());
  auto classification = call.optional_record_arg<download_tasks::ClassificationInput>(
      "classification", download_tasks::classification_from_value);
  if (!classification) return call.refuse(classification.error());

  // The library in the application state is the default; a registered DownloadLibraryState
  // replaces it. The shared pointer keeps the chosen library alive for as long as the download
  // holds it.
  std::shared_ptr<download_tasks::DownloadLibrary> library = state->download_library;
  if (auto* registered = call.app().try_state<download_tasks::DownloadLibraryState>()) library = registered->library;
  download_tasks::DownloadServices services{.receipts = {state->roots, state->db, std::move(library)},
                                            .tasks = state->download_tasks,
                                            .resolutions = runtime->resolutions,
                                            .emit_progress = {}};
  // The progress callback outlives this function, so it captures the app's address and not the
  // local call. The app itself must outlive the download.
  shell::App* app = &call.app();
  services.emit_progress = [app](std::string payload) {
    app->emit(std::string(download_tasks::kProgressEvent), std::move(payload));
  };
#ifdef VLM_TEST_BUILD
  if (auto* adjust = call.app().try_state<download_tasks::TestRootAdjustment>()) services.adjust_root = adjust->adjust;
#endif
  // Filled by position: the resolution and artifact ids have the same type, so swapping them would
  // still compile.
  download_tasks::DownloadModArgs args{std::move(*task_id), std::move(*resolution_id), std::move(*artifact_id),
                                       std::move(*classification)};
  // Unlike the run_blocking bodies, this one receives a stop token and passes it on, so the
  // download can notice a stop request while it runs.
  run_blocking_task(call, [services = std::move(services), args = std::move(args)](std::stop_token stop) mutable {
    return download_tasks::download_mod(services, std::move(args), stop);
  });
}

void list_downloads(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  run_blocking(call, [=] { return download_tasks::list_downloads(state->db); });
}

// Looks the id up in the same registry that download_mod gave its services, so the page must send
// the taskId it started the download with. It answers on the calling thread and so does not wait
// for the blocking pool.
void cancel_download(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto task_id = call.arg<std::string>("taskId");
  if (!task_id) return call.refuse(task_id.error());
  call.answer(download_tasks::cancel_download(*state->download_tasks, *task_id));
}

}  // namespace vlm::app::glue
