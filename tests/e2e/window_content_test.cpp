// The window's web view as a desktop program's content, not a browser, under Xvfb: what a right
// click offers on a link, an image, the page and a text field (real clicks through the X server;
// what the web view offered and what the window kept come from the window's own record), a
// download the page starts, a web process that is killed again and again, and the page's stored
// choices under another command name and after an earlier build.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_helpers.hpp"
#include "support/x_display_user.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The web process comes back "within a few seconds"; the bound holds on a loaded machine.
constexpr auto kRecoveryWait = 30s;
// How long a native menu or message takes to show or go on a loaded machine.
constexpr auto kNativeWait = 30s;
// How far above a message's lower edge the middle of its row of buttons lies.
constexpr int kButtonRowMiddle = 16;

// The window's record of what its web view did (VLM_TEST_WEB_VIEW_LOG), one JSON line each.
class WebViewRecord {
 public:
  explicit WebViewRecord(fs::path file) : file_(std::move(file)) {}
  std::string environment() const { return "VLM_TEST_WEB_VIEW_LOG=" + file_.string(); }

  // The next line after the ones taken before; nothing when none came in time.
  std::optional<json> next(std::chrono::milliseconds timeout = kPageWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::ifstream in(file_);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() > taken_) return json::parse(lines[taken_++]);
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  fs::path file_;
  std::size_t taken_ = 0;
};

// A first run in Chinese, past the setup guide, with the window's record and a person at the
// display.
class WindowContent : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<DesktopSession>(
        SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8", record_.environment()}});
    x_ = std::make_unique<XDisplayUser>(session_->display());
    ASSERT_TRUE(x_->connected());
    ASSERT_TRUE(click_button(*session_, "退出引导"));
  }
  DesktopSession& session() { return *session_; }
  XDisplayUser& x() { return *x_; }

  vlm::testing::TempDir dir_;
  WebViewRecord record_{dir_ / "web-view.jsonl"};

 private:
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<XDisplayUser> x_;
};

fs::path environment_path(const DesktopSession& session, const std::string& name) {
  for (const auto& entry : session.environment()) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

// The screen point of a page element: `point` is a script that returns [x, y] in the page.
std::optional<std::pair<int, int>> screen_point(DesktopSession& session, const std::string& point) {
  const json origin = ok_of(session.invoke("plugin:window|inner_position"));
  const json at = session.execute(point);
  if (!at.is_array() || !origin.is_object()) return std::nullopt;
  return std::pair{origin["x"].get<int>() + at[0].get<int>(), origin["y"].get<int>() + at[1].get<int>()};
}

// A script giving the middle of the first element `selector` matches, or null.
std::string middle_of(const std::string& selector) {
  return "const e = document.querySelector(" + json(selector).dump() +
         "); if (!e) return null; const r = e.getBoundingClientRect();"
         " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];";
}

bool popup_menu_shown(XDisplayUser& x) {
  return std::ranges::any_of(x.shown_windows(),
                             [](const TopLevel& w) { return w.type == "_NET_WM_WINDOW_TYPE_POPUP_MENU"; });
}

// A native menu on the screen with its items drawn.
bool popup_menu_drawn(XDisplayUser& x) {
  return std::ranges::any_of(x.shown_windows(),
                             [&](const TopLevel& w) { return w.type == "_NET_WM_WINDOW_TYPE_POPUP_MENU" && x.drawn(w); });
}

template <typename Check>
bool wait_for(Check check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool contains(const json& list, const std::string& name) { return std::ranges::find(list, json(name)) != list.end(); }

// Items of WebKit's own menus that belong to a browser: each navigates, opens a window or saves.
const std::vector<std::string> kBrowserItems = {"open-link",
                                                "open-link-in-new-window",
                                                "download-link-to-disk",
                                                "copy-link-to-clipboard",
                                                "open-image-in-new-window",
                                                "download-image-to-disk",
                                                "copy-image-to-clipboard",
                                                "copy-image-url-to-clipboard",
                                                "go-back",
                                                "go-forward",
                                                "stop",
                                                "reload"};

struct RightClickCase {
  std::string name;
  std::string prepare;             // a script run first
  std::string point;               // a script giving the page point that is right-clicked
  std::string hit;                 // what WebKit says is under the pointer; empty for the page itself
  std::string offered;             // one item WebKit's own menu had there
  std::vector<std::string> shown;  // the menu the window showed; empty: none
};

TEST_F(WindowContent, ARightClickOffersOnlyWhatADesktopProgramOffers) {
  DesktopSession& session = this->session();
  XDisplayUser& x = this->x();
  WebViewRecord& record = record_;
  ASSERT_TRUE(click_button(session, "Agent"));
  ASSERT_TRUE(session.wait_until("return !!document.querySelector('textarea.composer-text')", true, kPageWait));
  ASSERT_TRUE(type_text(session, "告诉 Agent 你想做什么", "安装一个 Mod"));

  // The version in the header bar, as page text a user selects.
  const std::string version_text =
      "const v = [...document.querySelectorAll('header *')].find((e) => e.children.length === 0 &&"
      " e.textContent.trim() === 'v1.0.1');";
  const std::vector<RightClickCase> cases = {
      {"link", "", middle_of("a.nav-item[target=_blank]"), "link", "open-link", {}},
      {"image", "", middle_of("img.app-logo"), "image", "download-image-to-disk", {}},
      {"page",
       "",
       "const r = document.querySelector('main').getBoundingClientRect(); return [Math.round(r.right - 8),"
       " Math.round(r.bottom - 8)];",
       "",
       "reload",
       {}},
      {"selection",
       version_text + " const s = getSelection(); s.removeAllRanges(); s.selectAllChildren(v);",
       version_text + " const r = v.getBoundingClientRect(); return [Math.round(r.x + r.width / 2),"
                      " Math.round(r.y + r.height / 2)];",
       "selection",
       "copy",
       {"copy"}},
      {"text-field",
       "const t = document.querySelector('textarea.composer-text'); t.focus(); t.select();",
       middle_of("textarea.composer-text"),
       "editable",
       "paste",
       {"cut", "copy", "paste", "delete", "separator", "select-all", "insert-emoji", "separator", "unicode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.prepare.empty()) session.execute(c.prepare);
    const auto point = screen_point(session, c.point);
    ASSERT_TRUE(point) << c.point;
    x.right_click(point->first, point->second);
    const auto menu = record.next();
    ASSERT_TRUE(menu) << "no context menu";
    ASSERT_EQ((*menu)["event"], "context-menu") << menu->dump();
    if (c.hit.empty()) {
      EXPECT_EQ((*menu)["hit"], json::array()) << menu->dump();
    } else {
      EXPECT_TRUE(contains((*menu)["hit"], c.hit)) << menu->dump();
    }
    EXPECT_TRUE(contains((*menu)["offered"], c.offered)) << menu->dump();
    EXPECT_EQ((*menu)["shown"], json(c.shown)) << menu->dump();
    for (const auto& item : kBrowserItems) EXPECT_FALSE(contains((*menu)["shown"], item)) << item;
    if (!c.shown.empty()) {
      // The native menu is on the screen with the editing items; Escape closes it.
      ASSERT_TRUE(wait_for([&] { return popup_menu_drawn(x); }, kNativeWait));
      session.screen_picture("window-content-menu-" + c.name);
      x.press_escape();
      ASSERT_TRUE(wait_for([&] { return !popup_menu_shown(x); }, kNativeWait));
    } else {
      EXPECT_FALSE(popup_menu_shown(x));
    }
  }
  session.screenshot("window-content-after-right-clicks");
}

TEST_F(WindowContent, ADownloadThePageStartsIsRefused) {
  DesktopSession& session = this->session();
  WebViewRecord& record = record_;
  // A link of the program's own page that asks to be saved, as "Download Linked File" would.
  session.execute(
      "const a = document.createElement('a'); a.href = '/favicon.png'; a.download = 'saved.png';"
      " document.body.append(a); a.click(); a.remove();");
  const auto refused = record.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["event"], "download-refused");
  const fs::path home = environment_path(session, "HOME");
  // Nothing saved, not even a partial file.
  EXPECT_TRUE(!fs::exists(home / "Downloads") || fs::is_empty(home / "Downloads"));
  EXPECT_FALSE(fs::exists(home / "saved.png"));
  // The page stays and still reaches the back end.
  EXPECT_EQ(session.execute("return location.href"), "vlm://localhost/index.html");
  EXPECT_EQ(ok_of(session.invoke("get_bootstrap_state"))["onboardingCompleted"], true);
}

// The program's web processes: its children running WebKit's web process.
std::vector<pid_t> web_processes(pid_t program) { return children_running(program, "WebKitWebProcess"); }

// The navigation item marked as the shown page.
const std::string kCurrentView =
    "const c = document.querySelector('nav [aria-current=\"page\"]'); return c ? c.textContent.trim() : null;";

TEST_F(WindowContent, AKilledWebProcessBringsThePageBackUntilItKeepsDying) {
  DesktopSession& session = this->session();
  XDisplayUser& x = this->x();
  WebViewRecord& record = record_;
  ASSERT_TRUE(click_button(session, "回收站"));
  ASSERT_TRUE(session.wait_until(kCurrentView, "回收站", kPageWait));
  session.screenshot("window-content-before-crash");

  pid_t killed = 0;
  const auto kill_web_process = [&] {
    const auto processes = web_processes(session.program_pid());
    EXPECT_EQ(processes.size(), 1u);
    for (const pid_t pid : processes) ::kill(pid, SIGKILL);
    if (!processes.empty()) killed = processes.front();
  };
  // The page is back: a new process, the same view, a page whose commands are answered, the back
  // end's state as it was.
  const auto page_is_back = [&](const std::string& picture) {
    const auto since = std::chrono::steady_clock::now();
    // The driver gave up its session with the killed process; the program did not.
    session.reattach_driver();
    ASSERT_TRUE(session.wait_until(kCurrentView, "回收站", kRecoveryWait));
    EXPECT_LT(std::chrono::steady_clock::now() - since, kRecoveryWait);
    EXPECT_EQ(session.execute("return location.href"), "vlm://localhost/index.html");
    const auto now_running = web_processes(session.program_pid());
    ASSERT_EQ(now_running.size(), 1u);
    EXPECT_NE(now_running.front(), killed);
    const json bootstrap = ok_of(session.invoke("get_bootstrap_state"));
    EXPECT_EQ(bootstrap["onboardingCompleted"], true);
    EXPECT_EQ(bootstrap["isFirstRun"], false);
    session.screenshot(picture);
  };
  // Two ends load the page again by themselves; the third within a minute shows a message instead.
  std::optional<TopLevel> message;
  const auto crash_until_message = [&](const std::string& round) {
    for (int crash = 1; crash <= 2; ++crash) {
      SCOPED_TRACE("crash " + std::to_string(crash));
      kill_web_process();
      const auto ended = record.next();
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended, (json{{"event", "web-process-ended"}, {"reason", "crashed"}, {"reload", true}}));
      page_is_back("window-content-" + round + "-after-crash-" + std::to_string(crash));
      if (::testing::Test::HasFatalFailure()) return;
    }
    kill_web_process();
    const auto third = record.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (json{{"event", "web-process-ended"}, {"reason", "crashed"}, {"reload", false}}));
    message.reset();
    ASSERT_TRUE(wait_for(
        [&] {
          for (const auto& w : x.shown_windows()) {
            if (w.type == "_NET_WM_WINDOW_TYPE_DIALOG" && w.transient && w.title == "Velmora" && x.drawn(w)) message = w;
          }
          return message.has_value();
        },
        kNativeWait));
    session.screen_picture("window-content-" + round + "-message");
    EXPECT_TRUE(web_processes(session.program_pid()).empty());
  };

  // Its default answer, and closing it without a choice, load the page again, to the same place:
  // only its other button ends the program.
  struct Answer {
    std::string name;
    std::function<void(const TopLevel&)> give;
  };
  const std::vector<Answer> reloading = {
      {"return", [&](const TopLevel& m) { x.press_return_in(m); }},
      {"escape", [&](const TopLevel& m) { x.press_escape_in(m); }},
      {"close", [&](const TopLevel& m) { x.close(m); }},
  };
  for (const auto& answer : reloading) {
    SCOPED_TRACE(answer.name);
    crash_until_message(answer.name);
    ASSERT_FALSE(HasFatalFailure());
    answer.give(*message);
    page_is_back("window-content-" + answer.name + "-after-message");
    ASSERT_FALSE(HasFatalFailure());
  }

  // "Quit", the left one of the two buttons along the message's foot: the program ends as when its
  // window is closed.
  crash_until_message("quit");
  ASSERT_FALSE(HasFatalFailure());
  x.left_click(message->x + message->width / 4, message->y + message->height - kButtonRowMiddle);
  EXPECT_TRUE(session.wait_for_program_end(kPageWait));
}

TEST_F(WindowContent, ThePagesChoicesOutlastAnotherCommandNameAndAnEarlierBuildsFolder) {
  DesktopSession& session = this->session();
  XDisplayUser& x = this->x();
  const fs::path data = environment_path(session, "XDG_DATA_HOME");
  const fs::path cache = environment_path(session, "XDG_CACHE_HOME");
  const fs::path own_data = data / "com.marrowick.vlm" / "private" / "webview";
  const fs::path own_cache = cache / "com.marrowick.vlm" / "webview";
  const auto close_window = [&] {
    // As the user closes it; the web engine writes the page's storage on its way out.
    for (const auto& w : x.shown_windows()) {
      if (w.type == "_NET_WM_WINDOW_TYPE_NORMAL" && w.title == "Velmora") x.close(w);
    }
    ASSERT_TRUE(session.wait_for_program_end(kPageWait));
  };

  ASSERT_TRUE(set_theme(session, "dark"));
  close_window();
  EXPECT_TRUE(fs::is_directory(own_data));
  EXPECT_FALSE(fs::exists(data / "velmora"));

  // The same program through a link of another name.
  const fs::path link = dir_ / "mod-manager";
  fs::create_symlink(VLM_VELMORA_PATH, link);
  session.start_as(link);
  ASSERT_TRUE(session.wait_until("return document.documentElement.dataset.theme", "dark", kPageWait));
  EXPECT_FALSE(fs::exists(data / "mod-manager"));
  EXPECT_FALSE(fs::exists(cache / "mod-manager"));
  session.screenshot("window-content-other-command-name");
  close_window();

  // An earlier build kept the web view's data under the command's name, as WebKit does by itself.
  fs::rename(own_data, data / "velmora");
  if (fs::exists(own_cache)) fs::rename(own_cache, cache / "velmora");
  session.start_as(VLM_VELMORA_PATH);
  ASSERT_TRUE(session.wait_until("return document.documentElement.dataset.theme", "dark", kPageWait));
  EXPECT_TRUE(fs::is_directory(own_data));
  EXPECT_FALSE(fs::exists(data / "velmora"));
  EXPECT_FALSE(fs::exists(cache / "velmora"));
}

}  // namespace
}  // namespace vlm::e2e
