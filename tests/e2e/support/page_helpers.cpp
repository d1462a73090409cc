#include "page_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vlm::e2e {
namespace {

using nlohmann::json;

constexpr std::array kLocales = {"zh-CN", "en"};
constexpr std::array kThemes = {"light", "dark"};

// Finds a rendered control by role and accessible name, the way assistive technology names it:
// aria-label, aria-labelledby, the field's labels, a field's placeholder, else its text or title.
const std::string kFindControl = R"JS(
const ROLE_SELECTORS = {
  button: 'button, [role="button"], input[type="button"], input[type="submit"]',
  link: 'a[href], [role="link"]',
  checkbox: 'input[type="checkbox"], [role="checkbox"]',
  radio: 'input[type="radio"], [role="radio"]',
  tab: '[role="tab"]',
  option: 'option, [role="option"]',
  menuitem: '[role="menuitem"]',
  // Password fields are text boxes to assistive technology too, announced as protected.
  textbox: 'input:not([type]), input[type="text"], input[type="search"], input[type="password"], textarea, [role="textbox"]',
};
function accessibleName(el) {
  const aria = el.getAttribute('aria-label');
  if (aria) return aria.trim();
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim();
  if (el.labels && el.labels.length > 0) return [...el.labels].map((l) => l.textContent).join(' ').trim();
  if (el.matches('input, textarea')) return (el.getAttribute('placeholder') || el.title || '').trim();
  return (el.textContent || '').trim() || (el.title || '').trim();
}
function findControl(role, name) {
  const selector = ROLE_SELECTORS[role] || `[role="${role}"]`;
  return [...document.querySelectorAll(selector)].find((el) => el.getClientRects().length > 0 && accessibleName(el) === name) || null;
}
)JS";

std::string find_script(const std::string& role, const std::string& name) {
  return kFindControl + "const el = findControl(" + json(role).dump() + ", " + json(name).dump() + ");\n";
}

const std::string kThemeToggle =
    "const toggle = [...document.querySelectorAll('button')].find((b) => ['切换暗色主题', '切换亮色主题',"
    " 'Switch to dark theme', 'Switch to light theme'].includes(b.getAttribute('aria-label')));\n";

}  // namespace

std::string has_control(const std::string& role, const std::string& name) {
  return find_script(role, name) + "return !!el;";
}

std::string has_button(const std::string& name) { return has_control("button", name); }

std::string has_text(const std::string& text) {
  return "return document.body.innerText.includes(" + json(text).dump() + ");";
}

bool click_control(DesktopSession& session, const std::string& role, const std::string& name,
                   std::chrono::milliseconds timeout) {
  // Waiting and clicking happen in one script, so the control clicked is the one just found.
  return session.wait_until(find_script(role, name) + "if (!el || el.disabled) return false; el.click(); return true;", true,
                            timeout);
}

bool click_button(DesktopSession& session, const std::string& name, std::chrono::milliseconds timeout) {
  return click_control(session, "button", name, timeout);
}

namespace {

// A script that clicks the enabled button `name` of the topmost dialog, after running `before`
// (with the dialog as `top`); false while there is none.
std::string click_in_dialog_script(const std::string& name, const std::string& before = "") {
  return "const dialogs = [...document.querySelectorAll('[role=dialog]')];"
         " const top = dialogs[dialogs.length - 1]; if (!top) return false;"
         " const button = [...top.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent).trim() === " +
         json(name).dump() + " && !b.disabled); if (!button) return false; " + before + " button.click(); return true;";
}

}  // namespace

bool click_in_dialog(DesktopSession& session, const std::string& name, std::chrono::milliseconds timeout) {
  return session.wait_until(click_in_dialog_script(name), true, timeout);
}

bool close_dialog(DesktopSession& session, const std::string& name, std::chrono::milliseconds timeout) {
  // The dialog clicked is marked, so that a dialog opened after it is not taken for it.
  return session.wait_until(click_in_dialog_script(name, "top.dataset.closeClicked = 'true';"), true, timeout) &&
         session.wait_until("return !document.querySelector('[role=dialog][data-close-clicked]');", true, timeout);
}

bool type_text(DesktopSession& session, const std::string& name, const std::string& text,
               std::chrono::milliseconds timeout) {
  // React listens for the input event after the element's own value setter has run.
  return session.wait_until(
      find_script("textbox", name) +
          "if (!el) return false; el.focus();"
          " const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
          " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, " +
          json(text).dump() +
          ");"
          " el.dispatchEvent(new Event('input', {bubbles: true})); return true;",
      true, timeout);
}

std::string file_tree_has(const std::string& name) {
  return "return [...document.querySelectorAll('.file-row .file-name-text')].some((e) => e.textContent === " +
         json(name).dump() + ");";
}

bool click_file_row(DesktopSession& session, const std::string& name, std::optional<int> depth,
                    std::chrono::milliseconds timeout) {
  // A row's depth is the number of opened folders around it: its tree level less one.
  const std::string at_depth =
      depth ? " && b.closest('[role=treeitem]')?.getAttribute('aria-level') === '" + std::to_string(*depth + 1) + "'" : "";
  // The tree draws only the rows in view: a row not drawn yet is looked for as a user looks for it,
  // scrolling the page down a screen at a time (back to the top past the end), and is brought into
  // view before the click.
  return session.wait_until(
      "const e = [...document.querySelectorAll('.file-row')].find((b) => b.querySelector('.file-name-text')?.textContent === " +
          json(name).dump() + at_depth +
          "); if (!e) { const box = document.querySelector('.main-area'); if (box) box.scrollTop = box.scrollTop + "
          "box.clientHeight >= box.scrollHeight - 1 ? 0 : box.scrollTop + box.clientHeight / 2; return false; }"
          " e.scrollIntoView({block: 'nearest'}); e.click(); return true;",
      true, timeout);
}

bool load_page_again(DesktopSession& session) {
  // The old page is marked; the wait ends once a loaded page without the mark answers.
  session.execute("window.__vlmOldPage = true; location.reload(); return true;");
  if (!session.wait_until("return !window.__vlmOldPage && document.readyState === 'complete' && !!window.__VLM_IPC__", true,
                          kPageWait)) {
    return false;
  }
  session.execute(DesktopSession::notice_log_script() + "return true;");
  return true;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for_notice(DesktopSession& session, const std::string& text, std::chrono::milliseconds timeout) {
  // Notices are read from the page's log of every notice shown, so that one replaced by a later
  // notice, or gone after its time on screen while the machine was busy, is still found. A notice
  // found is taken off the log with those before it: the next wait needs a notice shown after it.
  return session.wait_until(DesktopSession::notice_log_script() +
                                " const log = window.__vlmNotices; const at = log.indexOf(" + json(text).dump() +
                                "); if (at < 0) return false; log.splice(0, at + 1); return true;",
                            true, timeout);
}

bool set_language(DesktopSession& session, const std::string& locale) {
  const json saved = session.invoke("set_app_locale", {{"locale", locale}});
  if (!saved.contains("ok")) return false;
  // The page loads the language again whenever its window gains focus.
  session.execute("window.dispatchEvent(new Event('focus'));");
  return session.wait_until("return document.documentElement.lang", locale, kPageWait);
}

bool set_theme(DesktopSession& session, const std::string& theme) {
  if (session.execute("return document.documentElement.dataset.theme") != theme) {
    if (!session.wait_until(kThemeToggle + "if (!toggle) return false; toggle.click(); return true;", true, kPageWait)) {
      return false;
    }
  }
  return session.wait_until("return document.documentElement.dataset.theme === " + json(theme).dump() +
                                " && !document.documentElement.classList.contains('theme-switching')",
                            true, kPageWait);
}

bool screenshots_in_languages_and_themes(DesktopSession& session, const std::string& name,
                                         const std::function<bool(const std::string& locale)>& ready) {
  const json locale_before = session.invoke("get_app_locale");
  const std::string theme_before = session.execute("return document.documentElement.dataset.theme").get<std::string>();
  for (const std::string locale : kLocales) {
    if (!set_language(session, locale) || !ready(locale)) return false;
    for (const std::string theme : kThemes) {
      if (!set_theme(session, theme)) return false;
      session.screenshot(name + "-" + locale + "-" + theme);
    }
  }
  // Back to the choice in force before (none: the system's language).
  const json before = locale_before.value("ok", json::object());
  if (!session.invoke("set_app_locale", {{"locale", before.value("locale", json())}}).contains("ok")) return false;
  session.execute("window.dispatchEvent(new Event('focus'));");
  if (!session.wait_until("return document.documentElement.lang", before.value("effective_locale", json()), kPageWait)) {
    return false;
  }
  return set_theme(session, theme_before);
}

json ok_of(const json& reply) {
  EXPECT_TRUE(reply.contains("ok")) << reply;
  return reply.value("ok", json());
}

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::filesystem::path path_of_length(const std::filesystem::path& parent, std::string_view words, std::size_t length) {
  constexpr std::size_t kShortestName = 8;
  const std::size_t taken = characters(parent.string()) + 1;
  if (taken + kShortestName > length) {
    throw std::runtime_error("the folder " + parent.string() + " leaves no room for a path of " + std::to_string(length) +
                             " characters");
  }
  const std::size_t room = length - taken;
  std::string name;
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t end = std::min(words.find(' ', at), words.size());
    // A word is taken when the number after it still has a character of its own.
    if ((name.empty() ? 0 : name.size() + 1) + (end - at) + 2 > room) break;
    name += (name.empty() ? "" : " ") + std::string(words.substr(at, end - at));
    at = end + 1;
  }
  name += ' ';
  for (char digit = '1'; name.size() < room; digit = digit == '9' ? '0' : static_cast<char>(digit + 1)) name += digit;
  return parent / name;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

json check_in_page(DesktopSession& session, const std::string& script, const json& args) {
  const json value = session.post("/execute/sync", {{"script", script}, {"args", args}})["value"];
  if (value.is_array()) return value;
  const std::string message = value.is_object() && value.contains("message") ? value["message"].dump() : value.dump();
  return json::array({{{"kind", "script error"}, {"text", message}}});
}

}  // namespace vlm::e2e
