// The application update card in the real window: a build that cannot update itself shows the
// back end's reason and offers no check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

TEST(SettingsUpdate, AnUnpackagedBuildSaysItCannotUpdateAndOffersNoCheck) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  ASSERT_TRUE(click_button(session, "退出引导"));
  const json status = session.invoke("get_app_update_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  ASSERT_EQ(status["ok"]["status"], "unsupported") << status;
  // The program always carries its release manifest and key; a build that packaging did not mark
  // with an installer kind cannot update itself, and the card shows the back end's words for it.
  ASSERT_EQ(status["ok"]["message"], "此安装方式不支持自动更新。") << status;
  ASSERT_TRUE(click_button(session, "设置"));
  ASSERT_TRUE(
      session.wait_until("const h = [...document.querySelectorAll('h2')].find((h) => h.textContent === '应用更新');"
                         " const card = h && h.closest('section'); if (!card) return null;"
                         " const b = [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === '检查更新');"
                         " return card.innerText.includes(" +
                             json(status["ok"]["message"]).dump() + ") && !!b && b.disabled;",
                         true, kPageWait))
      << status << session.execute("return document.body.innerText;").dump();
}

}  // namespace
}  // namespace vlm::e2e
