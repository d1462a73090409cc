// The shared page helpers against real controls in the real window: fields found by their label
// or placeholder receive typing with its input events, controls are found by role and name, and
// the page audit finds buttons that lie out of view or under another box without scrolling to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "page_audit.hpp"
#include "page_helpers.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Controls of the kinds the pages use, added to the page beside the application.
const std::string kFixture = R"JS(
const box = document.createElement('div');
box.id = 'helper-fixture';
box.innerHTML = '<label for="note">备注</label><input id="note" type="text">'
  + '<textarea placeholder="输入你的回答…"></textarea>'
  + '<label><input type="checkbox"> 自己填写</label>'
  + '<button type="button" aria-label="关闭" disabled>x</button>'
  + '<button type="button" style="display: none">隐藏</button>';
document.body.append(box);
window.__typed = [];
box.addEventListener('input', (e) => window.__typed.push(e.target.value));
)JS";

TEST(PageHelpers, FindControlsByRoleAndNameAndTypeIntoFields) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  session.execute(kFixture);

  EXPECT_TRUE(type_text(session, "备注", "你好"));
  EXPECT_TRUE(type_text(session, "输入你的回答…", "abc"));
  EXPECT_EQ(session.execute("return window.__typed"), (json{"你好", "abc"}));
  EXPECT_EQ(session.execute("return document.getElementById('note').value"), "你好");

  EXPECT_TRUE(click_control(session, "checkbox", "自己填写"));
  EXPECT_EQ(session.execute("return document.querySelector('#helper-fixture input[type=checkbox]').checked"), true);

  // A disabled control is found but not clicked; a hidden one and a missing field are not found.
  EXPECT_EQ(session.execute(has_button("关闭")), true);
  EXPECT_FALSE(click_button(session, "关闭", 500ms));
  EXPECT_EQ(session.execute(has_button("隐藏")), false);
  EXPECT_FALSE(type_text(session, "不存在", "x", 500ms));
}

TEST(PageHelpers, ANoticeIsFoundAfterALaterOneReplacedItAndOnlyOnce) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  // Two notices in a row, the first replaced before anything looked: as a busy machine can leave
  // them.
  session.execute_async(
      "const box = document.createElement('div'); document.body.append(box);"
      " const show = (text) => { const n = document.createElement('div'); n.dataset.noticeId = 'app-notice';"
      " n.textContent = text; box.replaceChildren(n); };"
      " show('已保存'); setTimeout(() => { show('已删除'); done(true); }, 0);");

  EXPECT_TRUE(wait_for_notice(session, "已保存"));
  // Each wait takes the notice it found: the same text needs a notice shown after it.
  EXPECT_FALSE(wait_for_notice(session, "已保存", 500ms));
  EXPECT_TRUE(wait_for_notice(session, "已删除"));
  EXPECT_FALSE(wait_for_notice(session, "已删除", 500ms));
}

// Buttons laid over the page: one plainly shown, one below the fold of a short scroll box (as a
// step's buttons lay below the guide's footer), one past the window's foot and one under a panel.
const std::string kAuditFixture = R"JS(
const box = document.createElement('div');
box.id = 'audit-fixture';
box.innerHTML = '<div class="scroller" style="position: fixed; left: 0; top: 0; width: 320px; height: 160px; overflow: auto;'
  + ' z-index: 100; background: #fff">'
  + '<button type="button" class="probe" style="color: #000; background: #fff">Shown</button>'
  + '<div style="height: 600px"></div><button type="button" class="probe" style="color: #000; background: #fff">Below</button></div>'
  + '<button type="button" class="probe" style="position: fixed; left: 400px; top: 4000px; color: #000; background: #fff">Past</button>'
  + '<button type="button" class="probe" style="position: fixed; left: 400px; top: 20px; z-index: 100; color: #000; background: #fff">Under</button>'
  + '<div class="panel" style="position: fixed; left: 380px; top: 0; width: 200px; height: 80px; z-index: 101; background: #fff">Panel</div>';
document.body.append(box);
)JS";

TEST(PageAudit, FindsButtonsOutOfViewOrCoveredWhereTheyLie) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(set_window_size(session, 1024, 680));
  session.execute(kAuditFixture);

  const json problems = audit_page(session, AuditOptions{.in_view = {"#audit-fixture .probe"}});
  json found = json::array();
  for (const json& problem : problems) {
    if (problem["kind"] == "covered" || problem["kind"] == "out of view") found.push_back(json::array({problem["kind"], problem["text"]}));
  }
  // The button inside the box's view passes; the one the box would have to scroll to is covered by
  // what lies at its place on the page.
  EXPECT_EQ(found, json::parse(R"([["covered", "Below"], ["out of view", "Past"], ["covered", "Under"]])")) << problems;
  // The audit measured the page as it lay: it scrolled nothing.
  EXPECT_EQ(session.execute("return document.querySelector('#audit-fixture .scroller').scrollTop;"), 0);

  // No such button on the page at all is reported too.
  const json absent = audit_page(session, AuditOptions{.in_view = {"#audit-fixture .absent"}});
  EXPECT_NE(std::find(absent.begin(), absent.end(), json{{"kind", "missing"}, {"text", "#audit-fixture .absent"}}), absent.end())
      << absent;
}

}  // namespace
}  // namespace vlm::e2e
