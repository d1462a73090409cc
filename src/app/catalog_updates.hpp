// The start-up pass that brings the plug-ins installed from the maker platform's catalog up to
// the catalog's newer releases, without asking: one plug-in after another, each update its own
// file transaction, a plug-in changed here left alone, every failure logged and never shown.
// Each updated plug-in is announced with "plugin://catalog-updated" and its slug.
#pragma once

#include <stop_token>
#include <string_view>

#include "app/app_state.hpp"
#include "shell/app.hpp"

namespace vlm::app {

class AsyncRuntime;

inline constexpr std::string_view kCatalogUpdatedEvent = "plugin://catalog-updated";
inline constexpr std::string_view kCatalogLogTarget = "velmora_lib::manager_catalog";

// Runs the pass to its end on the calling thread; database and file steps go to `runtime`'s
// blocking pool when one is given. `stop` (and the program's stop) ends its requests and the pass
// before the next plug-in; a pass ended that way logs nothing of what it cut short.
void check_catalog_updates(const AppState& state, shell::App& app, AsyncRuntime* runtime, std::stop_token stop = {});

// Starts the pass as a task of its own on `runtime`; nothing waits for it.
void spawn_catalog_update_check(const AppState& state, shell::App& app, AsyncRuntime& runtime);

}  // namespace vlm::app
