// What a person does on a page of the real window, for the end-to-end tests: find a control by its
// role and its text, click it, type into a field, wait for a notice, and take the pictures of a
// view in both languages and both themes. Every wait polls the page until its deadline; none
// sleeps for a fixed time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_session.hpp"

namespace vlm::e2e {

// Long enough for a loaded two-core machine; a healthy page answers in well under a second.
inline constexpr std::chrono::milliseconds kPageWait = std::chrono::seconds(60);

// A script returning true while a control of `role` ("button", "link", "checkbox", "radio",
// "tab", "option", "menuitem", "textbox") whose accessible name is exactly `name` is on the page.
std::string has_control(const std::string& role, const std::string& name);
std::string has_button(const std::string& name);

// Runs a page check, a script that answers a list of the problems it found ({kind, text, ...});
// the driver's answer to a script that could not run at all becomes one "script error" problem,
// for no verdict is no pass.
nlohmann::json check_in_page(DesktopSession& session, const std::string& script, const nlohmann::json& args);

// A script returning true while the page shows `text` anywhere.
std::string has_text(const std::string& text);

// Waits for the control and clicks it; false when it did not appear in time.
[[nodiscard]] bool click_control(DesktopSession& session, const std::string& role, const std::string& name,
                                 std::chrono::milliseconds timeout = kPageWait);
[[nodiscard]] bool click_button(DesktopSession& session, const std::string& name,
                                std::chrono::milliseconds timeout = kPageWait);

// Clicks the enabled button named `name` (aria-label, else its text) inside the topmost dialog;
// false when it did not appear in time.
[[nodiscard]] bool click_in_dialog(DesktopSession& session, const std::string& name,
                                   std::chrono::milliseconds timeout = kPageWait);

// Clicks the button `name` of the topmost dialog once it is enabled, and waits until that dialog
// has gone, as a user waits for it; false when the button did not appear or the dialog stayed.
[[nodiscard]] bool close_dialog(DesktopSession& session, const std::string& name = "关闭",
                                std::chrono::milliseconds timeout = kPageWait);

// Types `text` into the text field named `name` (its label, aria-label or placeholder) the way
// the browser reports typing to the page; false when no such field appeared in time.
[[nodiscard]] bool type_text(DesktopSession& session, const std::string& name, const std::string& text,
                             std::chrono::milliseconds timeout = kPageWait);

// A script returning true while the file tree shows a row named `name`.
std::string file_tree_has(const std::string& name);

// Clicks the file tree's row named `name`: the first one, or with `depth` the first at that depth
// (0: an entry of the root itself, 1: one inside an opened folder of the root...), scrolling the
// page to it as a user would where the tree has not drawn it yet. False when no such row appeared
// in time.
[[nodiscard]] bool click_file_row(DesktopSession& session, const std::string& name, std::optional<int> depth = std::nullopt,
                                  std::chrono::milliseconds timeout = kPageWait);

// Loads the page again and waits until the new one has loaded and can be driven, its notices
// kept as the first page's were; false when it did not load in time.
[[nodiscard]] bool load_page_again(DesktopSession& session);

// Waits until the notices area has shown exactly `text`, after the notice the last wait found.
[[nodiscard]] bool wait_for_notice(DesktopSession& session, const std::string& text,
                                   std::chrono::milliseconds timeout = kPageWait);

// Switches the page's language through the back end and waits until the page shows it.
[[nodiscard]] bool set_language(DesktopSession& session, const std::string& locale);
// Switches the theme with the sidebar's toggle and waits until the page shows it.
[[nodiscard]] bool set_theme(DesktopSession& session, const std::string& theme);

// Takes build/e2e-screenshots/<name>-<locale>-<theme>.png for zh-CN and en, light and dark.
// After each change of language `ready(locale)` must return once the view is ready for its picture
// (it waits on the view's own texts). The language and theme in force before are restored.
[[nodiscard]] bool screenshots_in_languages_and_themes(DesktopSession& session, const std::string& name,
                                                       const std::function<bool(const std::string& locale)>& ready);

// Polls `condition` beside the window (a file, a process, the database) until it holds; false at
// the deadline.
[[nodiscard]] bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPageWait);

// The "ok" member of a command's answer; a failed expectation (and null) when it has none.
nlohmann::json ok_of(const nlohmann::json& reply);

// How many characters a UTF-8 text holds.
std::size_t characters(std::string_view text);

// `parent / name`, where `name` is as many whole words of `words` as fit, then a number, so that
// the whole path is exactly `length` characters long, as the long folders users keep on a second
// drive: a page's verdict on a long path is then the same whatever the machine's temporary folder
// is. Throws where `parent` leaves no room for it. Not made here.
std::filesystem::path path_of_length(const std::filesystem::path& parent, std::string_view words, std::size_t length);

// Whole files the scenes read and write beside the window: fixtures, game files, logs.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vlm::e2e
