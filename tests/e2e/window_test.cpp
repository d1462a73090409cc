// The desktop window as a user meets it, under Xvfb.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/desktop_session.hpp"
#include "support/focus_thief.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// How long a change in the window may take to show in the page. The waits end as soon as it
// shows; the bound only has to hold on a loaded two-core machine running other sessions.
constexpr auto kSettleWait = 30s;

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override { session_ = std::make_unique<DesktopSession>(); }
  void TearDown() override { session_.reset(); }
  DesktopSession& session() { return *session_; }

  // Calls a command through the page's channel; answers {"ok": value} or {"error": value}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return session().invoke(command, args);
  }

 private:
  std::unique_ptr<DesktopSession> session_;
};

std::string script_hash_source(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

TEST_F(DesktopWindow, OpensAtItsConfiguredSizeAndKeepsItsMinimum) {
  EXPECT_EQ(session().get("/window/rect")["value"]["width"], 1440);
  EXPECT_EQ(session().get("/window/rect")["value"]["height"], 920);
  EXPECT_EQ(session().execute("return [window.innerWidth, window.innerHeight, document.title]"),
            nlohmann::json::array({1440, 920, "Velmora"}));
  EXPECT_EQ(invoke("plugin:window|inner_size"), (nlohmann::json{{"ok", {{"width", 1440}, {"height", 920}}}}));

  auto shrunk = session().post("/window/rect", {{"width", 800}, {"height", 500}})["value"];
  EXPECT_EQ(shrunk["width"], 1024);
  EXPECT_EQ(shrunk["height"], 680);
  EXPECT_TRUE(session().wait_until("return [window.innerWidth, window.innerHeight]", nlohmann::json::array({1024, 680}),
                                   kSettleWait));
}

TEST_F(DesktopWindow, SecondLaunchExitsZeroAndTheFirstWindowTakesTheFocus) {
  // Another X client takes the input focus away from the window.
  FocusThief thief(session().display());
  ASSERT_TRUE(thief.connected());
  thief.take_focus();
  ASSERT_TRUE(session().wait_until("return document.hasFocus()", false, kSettleWait));

  ChildProcess second({VLM_VELMORA_PATH, "/tmp/some-mod.zip"}, session().environment());
  EXPECT_EQ(second.wait_for_exit(kSettleWait), 0);

  EXPECT_TRUE(session().wait_until("return document.hasFocus()", true, kSettleWait));
  EXPECT_FALSE(thief.holds_focus());
  EXPECT_EQ(invoke("plugin:window|is_focused"), (nlohmann::json{{"ok", true}}));
}

TEST_F(DesktopWindow, RouteWithoutAssetReceivesThePage) {
  const auto pages = session().execute_async(R"(
    const read = (p) => fetch(p).then(r => Promise.all([r.status, r.headers.get('content-type'), r.text()]));
    Promise.all(['/index.html', '/games/42/mods', '/assets/no-such-module-1234.js'].map(read)).then(done);)");
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) {
    EXPECT_EQ(page[0], 200);
    EXPECT_EQ(page[1], "text/html");
    EXPECT_EQ(page[2], pages[0][2]);
  }
  EXPECT_THAT(pages[0][2].get<std::string>(), ::testing::HasSubstr("<div id=\"root\"></div>"));
  // The page itself ran: the front end rendered its frame.
  EXPECT_TRUE(session().wait_until("return !!document.querySelector('[data-testid=app-frame]')", true, kSettleWait));
}

TEST_F(DesktopWindow, PolicyHeaderCarriesEveryScriptHash) {
  const std::string policy = session().execute_async(
      "fetch('/').then(r => done(r.headers.get('content-security-policy')));");
  std::string script_src;
  std::stringstream directives(policy);
  for (std::string d; std::getline(directives, d, ';');) {
    while (!d.empty() && d.front() == ' ') d.erase(0, 1);
    if (d.starts_with("script-src ")) script_src = d;
  }
  ASSERT_FALSE(script_src.empty()) << policy;
  int scripts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(VLM_FRONTEND_DIST_DIR)) {
    if (entry.path().extension() != ".js") continue;
    ++scripts;
    EXPECT_THAT(script_src, ::testing::HasSubstr(script_hash_source(entry.path()))) << entry.path();
  }
  EXPECT_GT(scripts, 0);
  EXPECT_THAT(policy, ::testing::HasSubstr("object-src 'none'"));

  // The policy is in force: an inline script added to the page does not run.
  session().execute(
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true';"
      "document.head.appendChild(s);");
  EXPECT_EQ(session().execute("return window.__inlineRan === true"), false);
}

TEST_F(DesktopWindow, PluginCommandsFollowThePermissionTable) {
  EXPECT_EQ(invoke("plugin:window|minimize"),
            (nlohmann::json{{"error", "Command plugin:window|minimize not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:store|set", {{"path", "x.json"}, {"key", "k"}, {"value", 1}}),
            (nlohmann::json{{"error", "Command plugin:store|set not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:dialog"), (nlohmann::json{{"error", "Command plugin:dialog not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:window|is_decorated"), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            (nlohmann::json{{"error", "Not allowed to open url file:///etc/passwd"}}));
  // Application commands pass the table and reach the dispatcher.
  EXPECT_EQ(invoke("get_bootstrap_state")["ok"]["onboardingCompleted"], false);
  EXPECT_EQ(session().execute("return Notification.permission"), "granted");
  // Raw bytes with headers travel through the channel to the application's dispatcher: a text
  // file comes back as its text, without its byte-order mark.
  EXPECT_EQ(session().execute_async(
                "window.__VLM_IPC__.invoke('convert_agent_attachment', new Uint8Array([239, 187, 191, 104, 105]),"
                " {headers: {'x-attachment-name': 'a%20b.txt'}}).then(v => done({ok: v}), e => done({error: e}));"),
            (nlohmann::json{{"ok", "hi"}}));
}

TEST_F(DesktopWindow, MalformedPluginArgumentsAreRefusedAndTheWindowStays) {
  // Arguments of the wrong JSON type reach the plug-ins only through a faulty page; they must be
  // refused, not end the program.
  const auto cases = {std::pair<std::string, nlohmann::json>{"plugin:opener|open_url", {{"url", 5}}},
                      {"plugin:event|listen", {{"event", "demo://x"}, {"handler", "h"}}},
                      {"plugin:dialog|message", {{"message", "m"}, {"buttons", 3}}}};
  for (const auto& [command, args] : cases) {
    const auto refused = invoke(command, args);
    ASSERT_TRUE(refused.contains("error")) << command << ": " << refused.dump();
    EXPECT_TRUE(refused["error"].is_string()) << command;
  }
  EXPECT_EQ(invoke("plugin:window|is_decorated"), (nlohmann::json{{"ok", true}}));
}

TEST_F(DesktopWindow, PageKeepsItsLocalStorage) {
  EXPECT_EQ(session().execute("localStorage.setItem('vlm.theme', 'dark'); return localStorage.getItem('vlm.theme')"),
            "dark");
}

TEST_F(DesktopWindow, StaysOnItsOwnPageWhenAskedToNavigateAway) {
  session().execute("window.__marker = 1; location.href = 'about:blank';");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session().execute("return [location.href, window.__marker]"),
            nlohmann::json::array({"vlm://localhost/index.html", 1}));
}

TEST_F(DesktopWindow, EventsFromThePageReachItsListeners) {
  const auto received = session().execute_async(R"(
    window.__VLM_IPC__.listen('demo://ping', (e) => done(e.payload))
      .then(() => window.__VLM_IPC__.invoke('plugin:event|emit', {event: 'demo://ping', payload: {n: 7}}));)");
  EXPECT_EQ(received, (nlohmann::json{{"n", 7}}));
}

}  // namespace
}  // namespace vlm::e2e
