// Glue of the data-root move, the bootstrap state and the window's safe file reads.
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/bootstrap_state.hpp"
#include "app/command_glue.hpp"
#include "app/readable_paths.hpp"
#include "app/runtime_services.hpp"
#include "files/file_reads/file_commands.hpp"
#include "storage/location/move_request.hpp"

namespace vlm::app::glue {

// Refuses at the first missing state or argument, so no job starts with partial input. The job
// records the move, and the completion step below answers and decides about the restart.
void migrate_storage(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto location = call.state<storage_location::StorageLocation>("storage");
  if (!location) return call.refuse(location.error());
  auto parent = call.arg<std::string>("parent");
  if (!parent) return call.refuse(parent.error());
  run_blocking(
      call,
      [=]() mutable {
        // The path is moved out of the lambda's own copy, which is why the lambda is mutable. The
        // job must run only once: a second run would pass on a moved-from string.
        return storage_location::migrate_storage(*location, state->roots.data_root, state->db,
                                                 storage_location::MigrateStorageArgs{.parent = std::move(*parent)});
      },
      [](CommandCall& done, const Status& result) {
        // The result is answered in both cases; a failed move stops after that and the program
        // keeps running.
        done.answer(result);
        if (!result) return;
        // The move is carried out by the next start, so a recorded move restarts the program. The
        // answer was queued on the main loop first, so the page sees it before the window goes.
        shell::App& app = done.app();
        // Captures the application and not the call, so the queued step does not depend on the
        // call still existing.
        app.run_on_main([&app] { app.restart(); });
      });
}

// The database passed on is the one held by the "agent" state, not the one in AppState. The app::
// prefix selects the function of that namespace over this one of the same name.
void get_bootstrap_state(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto runtime = call.state<RuntimeServices>("agent");
  if (!runtime) return call.refuse(runtime.error());
  auto location = call.state<storage_location::StorageLocation>("storage");
  if (!location) return call.refuse(location.error());
  run_blocking(call, [=]() mutable { return app::get_bootstrap_state(*state, runtime->db, *location); });
}

// The resolver is built and used inside the job, so its database lock and file system checks
// happen there and not in this function.
void read_file(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.refuse(path.error());
  run_blocking(call, [=]() mutable {
    return file_reads::read_file_command(readable_path_resolver(*state), file_reads::ReadPathArgs{.path = *path});
  });
}

void read_dir(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.refuse(path.error());
  run_blocking(call, [=]() mutable {
    return file_reads::read_dir_command(readable_path_resolver(*state), file_reads::ReadPathArgs{.path = *path});
  });
}

// Unlike read_dir, takes an optional window into the listing and can be stopped part way.
void read_dir_page(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto path = call.arg<std::string>("path");
  if (!path) return call.refuse(path.error());
  // Two layers come back: the outer one fails when the argument cannot be taken, the inner one is
  // empty when it was not sent.
  auto offset = call.optional_arg<std::uint64_t>("offset");
  if (!offset) return call.refuse(offset.error());
  auto limit = call.optional_arg<std::uint64_t>("limit");
  if (!limit) return call.refuse(limit.error());
  file_reads::ReadDirPageArgs args{.path = std::move(*path)};
  // Tests presence, not value, so a sent 0 is stored too. With offset 200 and no limit,
  // args.offset becomes 200 and args.limit keeps the default of its type.
  if (*offset) args.offset = **offset;
  if (*limit) args.limit = **limit;
  run_blocking_task(call, [=](std::stop_token stop) mutable {
    return file_reads::read_dir_page_command(readable_path_resolver(*state), args, stop);
  });
}

}  // namespace vlm::app::glue
