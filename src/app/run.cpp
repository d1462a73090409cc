#include "app/run.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agent/attachments/attachment_conversions.hpp"
#include "agent/runtime/runtime.hpp"
#include "app/async_runtime.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/frontend_assets.hpp"
#include "app/setup.hpp"
#include "app/test_commands.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "mcp/connections/connect.hpp"
#include "shell/plugins.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::app {
namespace {

// The context is built on its own thread with a large stack; the permission tables are deep.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr std::string_view kLogTarget = "velmora_lib::run";
// How long the end waits for the paged tasks' workers, which stop within a poll of the stop.
constexpr std::chrono::seconds kPageWorkersEndBound{2};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(EXIT_FAILURE);
}

shell::Context generate_context_on_large_stack() {
  struct Job {
    std::optional<shell::Context> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        threads::name_this_thread("gen-context");
        auto* j = static_cast<Job*>(data);
        // A context that cannot be made leaves the job empty; the caller ends the program.
        const auto made = vlm::run_guarded("generated context", [&]() -> Status {
          j->context = generate_context(frontend_assets());
          return {};
        });
        if (!made)
          std::fprintf(stderr, "the generated context failed during its creation: %s\n", made.error().text().c_str());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated context failed during its creation");
  return std::move(*job.context);
}

}  // namespace

void focus_main_window(shell::App& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  shell::Window* window = app.get_window(kMainWindowLabel);
  if (window == nullptr) return;
  window->show();
  window->set_focus();
}

void release_window_conversions(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::Destroyed) return;
  auto* conversions = app.try_state<attachments::AttachmentConversions>();
  if (conversions == nullptr) return;
  attachments::cancel_window_conversions(*conversions, window.label());
}

void handle_run_event(bool& install_on_exit, shell::App& app, const shell::RunEvent& event, const ExitServices& services) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
      // Long work stops at its next step from here on, while the windows close.
      util::request_program_stop();
      // A restart request carries a non-zero code: its staged update is not installed.
      install_on_exit = !event.exit_code.has_value() || *event.exit_code == 0;
      break;
    case shell::RunEventKind::Exit: {
      auto staged = services.take_staged_update(app, install_on_exit);
      services.flush_analytics();
      if (staged) services.install_staged_update(std::move(*staged));
      break;
    }
    default: break;
  }
}

void end_program_work(shell::App& app, AsyncRuntime& runtime) {
  util::request_program_stop();
  // The agent's turns are cancelled first: a tool call waiting on an outside server then ends as
  // cancelled, not as a failure of the connection closed next, which the turn would hand to the
  // model. They are waited for when the state is released.
  if (auto* agent = app.try_state<agent::AgentRuntime>(); agent != nullptr && agent->turn_threads) {
    agent->turn_threads->cancel_all();
  }
  // Every outside MCP server goes with the program, a starting one too, as a disconnect ends it.
  // The connects that get cancelled here end on the pools, which are waited for next.
  if (auto* connections = app.try_state<mcp::McpConnections>()) mcp::close_all_mcp_connections(*connections);
  runtime.shutdown();
  // The paged tasks' workers end at the program's stop too; what their jobs hold (the database,
  // the roots) goes before the state they work on is released.
  if (!page_tasks::wait_for_workers_ended(kPageWorkersEndBound)) {
    logging::log(logging::Level::Warn, kLogTarget, "paged tasks still running at the program's end",
                 {{"workers", std::to_string(page_tasks::workers_running())}});
  }
}

void run(const RunOptions& options) {
  shell::Builder builder;
  builder.plugin(shell::single_instance_plugin(focus_main_window));
  std::string notification_script(shell::notification_page_script_template());
  if (auto at = notification_script.find(shell::kWindowsSwitchPlaceholder); at != std::string::npos) {
    notification_script.replace(at, shell::kWindowsSwitchPlaceholder.size(), "true");
  }
  auto notification = shell::notification_plugin(std::move(notification_script));
  if (!notification) fatal("failed to build Velmora: " + notification.error().display());
  builder.plugin(std::move(*notification));
  builder.plugin(shell::dialog_plugin());
  builder.plugin(shell::opener_plugin(true));
  builder.plugin(shell::store_plugin());
  builder.manage(attachments::AttachmentConversions{});
  // The asynchronous runtime of the commands exists before the window, so that start-up tasks and
  // the first commands find it; it ends before the application state it works on.
  auto runtime = std::make_shared<AsyncRuntime>(default_worker_count());
  builder.manage(CommandRuntime{runtime});
  builder.on_window_event(release_window_conversions);
#if VLM_TEST_BUILD
  builder.invoke_handler(with_test_commands(invoke_dispatcher));
#else
  builder.invoke_handler(invoke_dispatcher);
#endif
  builder.setup(setup_app);
#if VLM_TEST_BUILD
  builder.allow_automation(options.automation);
#else
  (void)options;
#endif

  shell::Context context = generate_context_on_large_stack();
#if VLM_FRONTEND_DEV_SERVER
  context.config.use_dev_server = true;
#endif
  auto app = builder.build(std::move(context));
  if (!app) fatal("failed to build Velmora: " + app.error().display());

  bool install_on_exit = true;
  const ExitServices services = exit_services();
  const int code = (*app)->run(
      [&](shell::App& a, const shell::RunEvent& event) { handle_run_event(install_on_exit, a, event, services); });
  end_program_work(**app, *runtime);
  // The managed state goes while the shell is whole: agent turns end and report it, the local
  // MCP server stops, manager.db is closed.
  app->reset();
  shell::end_process(code);
}

}  // namespace vlm::app
