// The settings page's tool panel in the real window, against the SDK fixture server of
// tests/interop: a stdio connection is added, started after its command was confirmed, and
// stopped; "全部启用" of two stdio servers waits for the one tick; an HTTP connection's key is
// stored and shows as configured, and the key reaches the server; after a restart the connected
// servers run again. Pictures of the tab, the editor and the credentials dialog are taken in both
// languages and both themes. The local tools open only after their question, and show their
// endpoint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "support/desktop_session.hpp"
#include "fakes/temp_dir.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// parent_path() drops the last part of the fixtures directory, so "/t/e2e" gives
// "/t/interop/fixture-server.mjs". With a trailing slash it would drop just the slash and look in
// "/t/e2e/interop", so the macro must not end in one.
const fs::path kFixtureScript = fs::path(VLM_E2E_FIXTURES_DIR).parent_path() / "interop" / "fixture-server.mjs";
constexpr std::string_view kNode = "/usr/bin/node";
// Typed into the credentials dialog, then looked for in the server's request log, where it must
// be, and in the page's markup, where it must not.
constexpr std::string_view kSecret = "fixture-key-31c7";

// The fixture as a streamable HTTP server on 127.0.0.1; it logs each request's Authorization
// header to `log`.
class HttpFixture {
 public:
  // Returns once the fixture has named its port, so url() is usable from then on. A failed spawn
  // or an unexpected first line throws, which fails the test before a window is opened.
  explicit HttpFixture(const fs::path& log) {
    platform::ChildCommand command;
    command.program = std::string(kNode);
    command.args = {kFixtureScript.string(), "http", "--request-log", log.string()};
    command.env = platform::minimal_environment();
    command.stdout_mode = platform::ChildOutput::Pipe;
    auto child = platform::spawn_child(command);
    if (!child) throw std::runtime_error(child.error().display());
    child_ = std::move(*child);
    // One byte is read at a time so that nothing after the first newline is taken from the pipe.
    // End of file or a read error also ends the loop, and the short or empty line then fails the
    // prefix check.
    std::string line;
    char c = 0;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (!line.starts_with("PORT ")) throw std::runtime_error("fixture did not start: " + line);
    url_ = "http://127.0.0.1:" + line.substr(5) + "/mcp";
  }
  ~HttpFixture() { child_.kill_group(); }
  const std::string& url() const { return url_; }

 private:
  platform::Child child_;
  std::string url_;
};

// dump() quotes and escapes the id, which makes it fit as the selector's attribute value. The
// match is by substring, so "运行中" also accepts "运行中 · 3 个工具". A row that is not there yet counts
// as false and the wait goes on.
bool row_shows(DesktopSession& session, const std::string& id, const std::string& text) {
  return session.wait_until("const r = document.querySelector('[data-server-id=" + json(id).dump() +
                                "]'); return !!r && r.innerText.includes(" + json(text).dump() + ");",
                            true, kPageWait);
}

// With several dialogs open, the last one in document order is read.
bool dialog_shows(DesktopSession& session, const std::string& text) {
  return session.wait_until(
      "const d = [...document.querySelectorAll('[role=dialog]')].pop(); return !!d && d.innerText.includes(" +
          json(text).dump() + ");",
      true, kPageWait);
}

// The value is set through the prototype's setter because frameworks such as React track
// assignments on the element itself and would take the change event for no change. True means the
// event was sent, not that the page acted on it.
bool choose_option(DesktopSession& session, const std::string& id, const std::string& value) {
  return session.wait_until("const s = document.getElementById(" + json(id).dump() +
                                "); if (!s) return false;"
                                " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, " +
                                json(value).dump() +
                                "); s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                            true, kPageWait);
}

// The ids are gathered before the caller removes anything, so the loop does not depend on a list
// that is shrinking. An error answer reads as an empty list.
std::vector<std::string> server_ids(DesktopSession& session) {
  std::vector<std::string> ids;
  for (const auto& config : session.invoke("mcp_list").value("ok", json::array())) ids.push_back(config["id"]);
  return ids;
}

// Null stands for "not running". This reads once and does not poll, so callers first wait for the
// notice that ends the start or stop.
json connection_of(DesktopSession& session, const std::string& id) {
  for (const auto& c : session.invoke("mcp_connections").value("ok", json::array())) {
    if (c["serverId"] == id) return c;
  }
  return nullptr;
}

// The id of the server named `name`.
std::string id_of(DesktopSession& session, const std::string& name) {
  for (const auto& config : session.invoke("mcp_list").value("ok", json::array())) {
    if (config["name"] == name) return config["id"];
  }
  return {};
}

// Adds a stdio connection to the fixture through the editor.
bool add_stdio(DesktopSession& session, const std::string& name) {
  // Each step runs only if the one before it succeeded. The transport is chosen before the command
  // because the form otherwise takes a URL, as the Fixture Web step shows. The two argument lines
  // become the script path and "stdio". Waiting for the dialog to close keeps the next click from
  // landing in it.
  return click_button(session, "添加连接") && dialog_shows(session, "添加 MCP 连接") && type_text(session, "名称", name) &&
         choose_option(session, "mcp-transport", "stdio") && type_text(session, "命令", std::string(kNode)) &&
         type_text(session, "参数，每行一项", kFixtureScript.string() + "\nstdio") && click_in_dialog(session, "保存") &&
         session.wait_until("return document.querySelectorAll('[role=dialog]').length === 0;", true, kPageWait) &&
         session.wait_until(has_control("button", "启动 " + name), true, kPageWait);
}

// One session carries the whole scene, and later steps build on earlier ones: Fixture One is left
// stopped so that "全部启用" has two servers to start, and all three run when the program is
// restarted.
TEST(SettingsTools, StdioAndHttpServersAreAddedStartedStoppedAndRestored) {
  // Declared before the fixture and the session, so the log's directory is removed after both have
  // ended.
  vlm::testing::TempDir work;
  const fs::path request_log = work.path() / "requests.log";
  HttpFixture http(request_log);
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  // The built-in presets reach outside services; the scene works with the fixture only.
  for (const auto& id : server_ids(session)) {
    if (id != "vlm_local") {
      ASSERT_TRUE(session.invoke("mcp_remove", {{"id", id}}).contains("ok")) << id;
    }
  }
  // The presets are removed before the tab is opened, so its first reading finds no external
  // connection. vlm_local is still there and does not count as one.
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "工具"));
  ASSERT_TRUE(session.wait_until(has_text("尚未配置外部 MCP 连接"), true, kPageWait));

  // A stdio server: added, started after its command was shown, stopped.
  ASSERT_TRUE(click_button(session, "添加连接"));
  ASSERT_TRUE(dialog_shows(session, "添加 MCP 连接"));
  ASSERT_TRUE(type_text(session, "名称", "Fixture One"));
  ASSERT_TRUE(choose_option(session, "mcp-transport", "stdio"));
  ASSERT_TRUE(type_text(session, "命令", std::string(kNode)));
  ASSERT_TRUE(type_text(session, "参数，每行一项", kFixtureScript.string() + "\nstdio"));
  // The pictures are taken with the form filled in. The save that follows needs the typed text to
  // survive the language and theme changes, and needs the page to be back in Chinese.
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "settings-tools-editor", [&](const std::string& locale) {
    return dialog_shows(session,
                        locale == "en" ? "Environment variables and key references (JSON)" : "环境变量与密钥引用 JSON");
  }));
  ASSERT_TRUE(click_in_dialog(session, "保存"));
  ASSERT_TRUE(session.wait_until(has_control("button", "启动 Fixture One"), true, kPageWait));
  const std::string one = id_of(session, "Fixture One");
  // An empty id would match no connection, and the null check before the start would then prove
  // nothing.
  ASSERT_FALSE(one.empty());

  ASSERT_TRUE(click_button(session, "启动 Fixture One"));
  ASSERT_TRUE(dialog_shows(session, "启动本地 MCP 服务？"));
  ASSERT_TRUE(dialog_shows(session, std::string(kNode)));
  ASSERT_TRUE(dialog_shows(session, kFixtureScript.string()));
  // The question is still open here, so a connection at this point would mean the command ran
  // before it was confirmed.
  EXPECT_TRUE(connection_of(session, one).is_null());
  ASSERT_TRUE(click_in_dialog(session, "启动"));
  ASSERT_TRUE(wait_for_notice(session, "Fixture One 已启动"));
  const json connection = connection_of(session, one);
  ASSERT_TRUE(connection.is_object());
  // The count comes from the back end and is compared with the row's text: three tools must show
  // as "运行中 · 3 个工具". Requiring more than zero rules out a start that found no tools.
  const std::size_t tools = connection["tools"].size();
  ASSERT_GT(tools, 0u);
  ASSERT_TRUE(row_shows(session, one, "运行中 · " + std::to_string(tools) + " 个工具"));

  ASSERT_TRUE(click_button(session, "停止 Fixture One"));
  ASSERT_TRUE(wait_for_notice(session, "Fixture One 已停止"));
  ASSERT_TRUE(row_shows(session, one, "未启动"));
  EXPECT_TRUE(connection_of(session, one).is_null());

  // "全部启用" with two stdio servers: nothing starts before the tick.
  ASSERT_TRUE(add_stdio(session, "Fixture Two"));
  const std::string two = id_of(session, "Fixture Two");
  ASSERT_TRUE(click_button(session, "全部启用"));
  ASSERT_TRUE(dialog_shows(session, "Fixture One"));
  ASSERT_TRUE(dialog_shows(session, "Fixture Two"));
  // The button is looked up inside the dialog because the page behind has one with the same text.
  // The script runs once without waiting, which works because the dialog's contents were awaited
  // just before.
  EXPECT_EQ(session.execute(
                "const d = [...document.querySelectorAll('[role=dialog]')].pop();"
                " return [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === '全部启用').disabled;"),
            true);
  // The whole answer is compared, so an error fails here as well as a connection started too
  // early.
  EXPECT_EQ(session.invoke("mcp_connections"), (json{{"ok", json::array()}}));
  ASSERT_TRUE(click_control(session, "checkbox", "我已核对以上命令，允许它们以当前用户权限运行"));
  ASSERT_TRUE(click_in_dialog(session, "全部启用"));
  // Exactly two, because the presets were removed and no HTTP connection exists yet.
  ASSERT_TRUE(wait_for_notice(session, "已启用 2 个连接"));
  ASSERT_TRUE(row_shows(session, one, "运行中"));
  ASSERT_TRUE(row_shows(session, two, "运行中"));

  // An HTTP server with a key reference: the key is stored and shows as configured.
  ASSERT_TRUE(click_button(session, "添加连接"));
  ASSERT_TRUE(dialog_shows(session, "添加 MCP 连接"));
  ASSERT_TRUE(type_text(session, "名称", "Fixture Web"));
  ASSERT_TRUE(type_text(session, "URL", http.url()));
  // The connection holds just this reference name; the key itself is entered later in the
  // credentials dialog.
  ASSERT_TRUE(type_text(session, "Bearer 密钥引用", "mcp.fixture.api_key"));
  ASSERT_TRUE(click_in_dialog(session, "保存"));
  ASSERT_TRUE(click_button(session, "配置 Fixture Web 凭据"));
  ASSERT_TRUE(dialog_shows(session, "未配置"));
  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "settings-tools-credentials", [&](const std::string& locale) {
    return dialog_shows(session, locale == "en" ? "Bearer key" : "Bearer 密钥");
  }));
  ASSERT_TRUE(type_text(session, "Bearer 密钥", std::string(kSecret)));
  ASSERT_TRUE(click_in_dialog(session, "保存"));
  ASSERT_TRUE(wait_for_notice(session, "MCP 凭据已保存"));
  // Opened anew, so the state shown comes from what was stored and not from the field just filled
  // in.
  ASSERT_TRUE(click_button(session, "配置 Fixture Web 凭据"));
  ASSERT_TRUE(dialog_shows(session, "已配置"));
  ASSERT_TRUE(click_in_dialog(session, "取消"));
  const std::string web = id_of(session, "Fixture Web");
  ASSERT_TRUE(click_button(session, "启动 Fixture Web"));
  ASSERT_TRUE(wait_for_notice(session, "Fixture Web 已启动"));
  // The log shows the header as the server received it, which proves that the reference was
  // resolved to the stored key. It is read after the start notice, when the server has been
  // contacted.
  EXPECT_NE(read_file(request_log).find("Bearer " + std::string(kSecret)), std::string::npos);
  EXPECT_EQ(
      session.execute("return document.documentElement.outerHTML.includes(" + json(std::string(kSecret)).dump() + ");"),
      false);

  ASSERT_TRUE(screenshots_in_languages_and_themes(session, "settings-tools", [&](const std::string& locale) {
    return session.wait_until(has_text(locale == "en" ? "Available tools" : "可用工具"), true, kPageWait) &&
           session.wait_until(has_text(locale == "en" ? "Local tools" : "本地工具"), true, kPageWait);
  }));

  // After a restart the confirmed connections run again.
  session.restart();
  // The guide was left before the restart and must not come back, so there is no "退出引导" click
  // here.
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "工具"));
  // The ids are those from before the restart, so the saved connections must keep them.
  for (const auto& id : {one, two, web}) {
    ASSERT_TRUE(
        session.wait_until("return !!document.querySelector('[data-server-id=" + json(id).dump() + "]');", true, kPageWait));
  }
  // The restore reports its progress and the panel reads the connections again.
  ASSERT_TRUE(row_shows(session, one, "运行中"));
  ASSERT_TRUE(row_shows(session, two, "运行中"));
  // The HTTP fixture is not restarted with the program, so the saved URL still names its port.
  ASSERT_TRUE(row_shows(session, web, "运行中"));
}

TEST(SettingsTools, TheLocalToolsOpenAfterTheirQuestionAndShowTheirEndpoint) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(click_control(session, "tab", "工具"));
  ASSERT_TRUE(click_button(session, "开启工具"));
  ASSERT_TRUE(dialog_shows(session, "允许持有本机令牌的外部 Agent 调用受控工具。"));
  // Checked while the question is open: asking alone must not start the server.
  EXPECT_EQ(session.invoke("mcp_server_status")["ok"]["running"], false);
  ASSERT_TRUE(click_in_dialog(session, "开启本地工具"));
  ASSERT_TRUE(wait_for_notice(session, "本地工具已开启"));
  const json status = session.invoke("mcp_server_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["running"], true);
  // The port is known only at run time, so the page is checked against the endpoint the back end
  // reports.
  const std::string endpoint = status["ok"]["endpoint"];
  EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
  ASSERT_TRUE(session.wait_until(has_text(endpoint), true, kPageWait));
  ASSERT_TRUE(click_button(session, "停止工具"));
  ASSERT_TRUE(wait_for_notice(session, "本地工具已停止"));
  // Read once, so it has to follow the stop notice.
  EXPECT_EQ(session.invoke("mcp_server_status")["ok"]["running"], false);
}

}  // namespace
}  // namespace vlm::e2e
