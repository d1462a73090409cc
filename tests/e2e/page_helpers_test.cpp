// The shared page helpers against real controls in the real window: fields found by their label
// or placeholder receive typing with its input events, and controls are found by role and name.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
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

}  // namespace
}  // namespace vlm::e2e
