/*
 * Brings installed catalog plug-ins up to date in one background pass. The installed list is read
 * from the database, the catalog is fetched, and each plug-in with a newer entry is verified and
 * then updated in its own transaction. Network steps run on the calling thread with the stop
 * token, while database work goes to the blocking pool and the caller waits for it. A failure
 * before the loop ends the pass; one inside it costs only that plug-in.
 */
#include "app/catalog_updates.hpp"

#include <future>

#include <nlohmann/json.hpp>

#include "app/async_runtime.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "games/adapter_packages/catalog_update.hpp"
#include "games/adapter_packages/plugin_transactions.hpp"
#include "games/adapters/validate.hpp"
#include "model/manager_catalog/catalog_client.hpp"
#include "model/manager_catalog/catalog_release.hpp"
#include "model/manager_catalog/catalog_updates.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::app {
namespace {

// Runs `body` on the blocking pool and waits for its result; an abnormal end becomes Other
// `abnormal_text`.
template <typename T>
Result<T> on_blocking_pool(AsyncRuntime* runtime, std::function<Result<T>()> body, std::string_view abnormal_text) {
  // An exception from the body is turned into an error here, so a job that runs always fulfils its
  // promise.
  auto guarded = [body = std::move(body), text = std::string(abnormal_text)]() -> Result<T> {
    return run_guarded_as("catalog update step", AppError::other(text), body);
  };
  if (runtime == nullptr) return guarded();
  // The promise is shared because std::function needs a copyable callable and std::promise can
  // only be moved.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  runtime->spawn_blocking([promise, guarded]() { promise->set_value(guarded()); });
  // Blocking here until the job has run is what lets the bodies capture the caller's locals by
  // reference.
  return future.get();
}

void warn_check_failed(const AppError& error) {
  logging::log(logging::Level::Warn, "velmora_lib", "could not check for catalog adapter updates",
               {{"error", error.display()}});
}

}  // namespace

void check_catalog_updates(const AppState& state, shell::App& app, AsyncRuntime* runtime, std::stop_token stop) {
  auto client = manager_catalog::build_catalog_http_client();
  if (!client) return warn_check_failed(client.error());
  const transaction::TransactionContext ctx = transaction_context(state);
  // The database lock lasts only for this query and is released before the catalog is fetched, so
  // a slow network does not hold up other database users.
  auto installed = on_blocking_pool<std::vector<adapter_packages::InstalledCatalogPlugin>>(
      runtime,
      [&ctx]() -> Result<std::vector<adapter_packages::InstalledCatalogPlugin>> {
        auto locked = ctx.db.lock();
        return adapter_packages::query_catalog_plugin_transaction(locked.conn(), std::nullopt);
      },
      "启动时读取已安装云插件失败");
  if (!installed) return warn_check_failed(installed.error());
  // With nothing installed the pass ends without a catalog request.
  if (installed->empty()) return;
  auto catalog = manager_catalog::fetch_catalog_games(*client, stop);
  // A pass the runtime's or the program's end cut short failed at nothing: it logs nothing, as a
  // kill there would not.
  if (!catalog && util::job_stopping(stop)) return;
  if (!catalog) return warn_check_failed(catalog.error());

  for (const auto& plugin : *installed) {
    // Between plug-ins the pass ends with the runtime or the program; an update already handed to
    // the pool runs its transaction to its own end.
    if (util::job_stopping(stop)) return;
    const auto found = manager_catalog::find_installed_catalog_entry(*catalog, plugin.slug, plugin.plugin_id);
    if (!found) continue;
    // The installed version is checked before the comparison below, so an unusable one skips this
    // plug-in and the rest still get their turn.
    if (auto valid = adapters::validate_adapter_version(plugin.version); !valid) {
      logging::log(logging::Level::Warn, kCatalogLogTarget, "跳过无法比较版本的已安装云插件",
                   {{"slug", plugin.slug}, {"error", valid.error().display()}});
      continue;
    }
    const records::CatalogPlugin& entry = *found->entry;
    // Only a strictly newer entry goes on: with 1.2.0 installed, 1.3.0 is applied, while 1.2.0 or
    // 1.1.0 is passed over.
    if (download_tasks::compare_versions(entry.version, plugin.version) != std::strong_ordering::greater) continue;
    // Both steps report through one status, so verification and transaction failures share the
    // handling below. The release is verified before the pool job starts, and the job itself gets
    // no stop token.
    auto updated = [&]() -> Status {
      auto preview = manager_catalog::verify_catalog_release(*client, entry, found->game->name, stop);
      if (!preview) return fail(std::move(preview.error()));
      const records::CatalogReleasePackage release = manager_catalog::release_package_of(*preview);
      auto applied = on_blocking_pool<bool>(
          runtime,
          [&ctx, &plugin, &release]() -> Result<bool> {
            if (auto done = adapter_packages::auto_update_catalog_plugin(ctx, plugin, release); !done) {
              return fail(std::move(done.error()));
            }
            return true;
          },
          "启动时提交云插件更新失败");
      if (!applied) return fail(std::move(applied.error()));
      return {};
    }();
    if (!updated) {
      // A failure while stopping is taken as the result of the stop, so it ends the pass without a
      // warning.
      if (util::job_stopping(stop)) return;
      logging::log(logging::Level::Warn, kCatalogLogTarget, "启动时更新云插件失败",
                   {{"slug", plugin.slug}, {"release_id", entry.release_id.text}, {"error", updated.error().display()}});
      continue;
    }
    // Sent only after the update succeeded, once per updated plug-in. The payload is the slug as a
    // JSON string, quotes included.
    app.emit(std::string(kCatalogUpdatedEvent), nlohmann::json(plugin.slug).dump());
  }
}

// Returns at once. The task keeps its own copy of the state but only refers to the app, which must
// outlive it; the runtime pointer holds because shutdown joins the worker running the task.
void spawn_catalog_update_check(const AppState& state, shell::App& app, AsyncRuntime& runtime) {
  runtime.spawn([state, &app, runtime = &runtime](std::stop_token stop) {
    check_catalog_updates(state, app, runtime, std::move(stop));
  });
}

}  // namespace vlm::app
