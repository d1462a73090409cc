// A command that reads the maker platform's catalog on the command runtime and then changes the
// plug-in store on the blocking pool: the network step holds no lock and no blocking thread, the
// store step never waits on the network. Private to the dispatcher's glue.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/async_runtime.hpp"
#include "app/command_call.hpp"
#include "core/error/app_error.hpp"
#include "core/logging/guarded.hpp"

namespace vlm::app {

// `fetch(stop)` runs on the runtime; its value goes to `store` on the blocking pool, whose result
// answers the call. A store step that ends abnormally answers Other `abnormal_text`.
template <typename Fetch, typename Store>
void run_catalog_task(CommandCall& call, Fetch fetch, Store store, std::string abnormal_text) {
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto guarded_store = [store = std::move(store), abnormal_text = std::move(abnormal_text)](const auto& value) {
    return run_guarded_as("catalog store step", AppError::other(abnormal_text), [&] { return store(value); });
  };
  auto* runtime = owned->app().template try_state<CommandRuntime>();
  if (runtime == nullptr || !runtime->runtime) {
    auto value = run_guarded([&] { return fetch(std::stop_token{}); });
    if (!value) return owned->answer(Result<std::string>(std::unexpected(std::move(value.error()))));
    owned->answer(guarded_store(*value));
    return;
  }
  // The runtime outlives its tasks: shutdown waits for them.
  AsyncRuntime* shared = runtime->runtime.get();
  shared->spawn([owned, shared, fetch = std::move(fetch), guarded_store](std::stop_token stop) mutable {
    auto value = run_guarded([&] { return fetch(stop); });
    if (!value) return owned->answer(Result<std::string>(std::unexpected(std::move(value.error()))));
    shared->spawn_blocking([owned, value = std::move(*value), guarded_store]() { owned->answer(guarded_store(value)); });
  });
}

}  // namespace vlm::app
