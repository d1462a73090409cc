// The shell's plug-ins: single instance, notifications, file dialogs, opener and key-value store.
// Each factory makes one plug-in for Builder::plugin.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace vlm::shell {

// Called on the main thread of the running instance when another launch hands over its command
// line and working directory.
using SecondLaunchCallback = std::function<void(App&, std::vector<std::string>, std::string)>;

// "single-instance": the first launch holds a per-user lock and listens on a Unix socket in the
// runtime folder; a later launch hands over through the socket and ends with status 0. Touches
// $XDG_RUNTIME_DIR/<identifier>.lock and .sock.
// Once the process's end has begun (a termination signal delivered, an exit asked for) it
// hangs up on every later launch, which then waits for the lock; from its shutdown on (after the
// event loop) it keeps the lock and the socket until the process ends.
std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchCallback callback);

// The process is about to exit: removes the socket of an ending instance while its lock is still
// held. Nothing when this process never listened.
void remove_single_instance_socket();

// The notification plug-in's page script; its Windows switch placeholder must be replaced.
std::string_view notification_page_script_template();
inline constexpr std::string_view kWindowsSwitchPlaceholder = "__VLM_WINDOWS_SWITCH__";
// "notification": desktop notifications over the session bus. Fails to build when the script
// still holds the placeholder.
Result<std::unique_ptr<Plugin>> notification_plugin(std::string page_script);

// Shows one desktop notification through the freedesktop notification service on the session
// bus and waits for the service's answer; no bus or a refusal is an error value. The program's end
// cancels the wait, and none starts after it (Cancelled). Blocks: call it off the main thread.
Status show_notification(const std::string& app_name, const std::string& title, const std::string& body);

#ifdef VLM_TEST_BUILD
// Test builds only: when set, notifications go to this sink instead of the session bus.
using NotificationSink = std::function<void(const std::string& title, const std::string& body)>;
void set_test_notification_sink(NotificationSink sink);
#endif

// "dialog": native message boxes and file choosers; its page script routes alert and confirm.
std::unique_ptr<Plugin> dialog_plugin();

#ifdef VLM_TEST_BUILD
// Test builds only: when set, "open" asks this instead of showing a chooser. It is given the
// call's `options` record and returns the reply as JSON text ("null" for a cancelled choice).
using DialogOpenAnswerer = std::function<std::string(std::string_view options_json)>;
void set_dialog_open_answerer(DialogOpenAnswerer answerer);
#endif

// "opener": opens URLs with the system's default handler within the opener scope of the
// permission table; with `intercept_links`, the page's outward link clicks are routed here.
std::unique_ptr<Plugin> opener_plugin(bool intercept_links);
// Whether the opener scope admits `url`.
bool opener_scope_allows(const CommandPermissionTable& table, std::string_view url);
// The items reveal_item_in_dir shows, from its arguments' "paths" (a list) or "path". A text
// holding a NUL byte is refused with the path error: the file manager would be handed the name
// before the NUL.
Result<std::vector<std::string>> reveal_item_paths(std::string_view args_json);

// "store": JSON key-value files below the application-data folder.
std::unique_ptr<Plugin> store_plugin();

}  // namespace vlm::shell
