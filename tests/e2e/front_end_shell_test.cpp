// The front end as a user meets it in the real window: the first-run gate, the layout, the
// language chosen in the settings and kept across a restart, a refused language, and the theme
// that follows GTK's dark preference. Each step leaves a screenshot in build/e2e-screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kSettleWait = 60s;

SessionOptions chinese_desktop() { return SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}}; }

const std::string kMainNav =
    "return (() => { const nav = document.querySelector('nav[aria-label=\"主导航\"], nav[aria-label=\"Main navigation\"]');"
    " return nav ? [...nav.querySelectorAll('button')].map(b => b.textContent.trim()) : null; })()";

// True once the shown view's page (not its loading status) is on screen.
const std::string kPageShown = "return !!document.querySelector('.main-area .page-title')";

const std::string kWelcome = "return [...document.querySelectorAll('h1')].some(h => h.textContent === '欢迎使用 Velmora')";

// Picks an option of the language selector the way the browser reports a choice.
void choose_language(DesktopSession& session, const std::string& value) {
  ASSERT_TRUE(session.wait_until("return !!document.getElementById('app-language')", true, kSettleWait));
  session.execute(
      "const s = document.getElementById('app-language');"
      "if (![...s.options].some(o => o.value === " +
      json(value).dump() +
      ")) {"
      "  const o = document.createElement('option'); o.value = " +
      json(value).dump() +
      "; o.textContent = 'xx'; s.append(o); }"
      "s.value = " +
      json(value).dump() + "; s.dispatchEvent(new Event('change', {bubbles: true}));");
}

TEST(FrontEndShell, FirstRunGateThenTheLayoutAndTheChosenLanguageOutlastARestart) {
  // A light desktop: the theme the layout is checked in below.
  SessionOptions options = chinese_desktop();
  options.config_files["gtk-3.0/settings.ini"] = "[Settings]\ngtk-application-prefer-dark-theme=false\n";
  DesktopSession session(options);

  // A first start shows onboarding over the whole window.
  ASSERT_TRUE(session.wait_until(kWelcome, true, kSettleWait));
  EXPECT_EQ(session.execute(kMainNav), nullptr);
  EXPECT_EQ(session.execute("return document.documentElement.lang"), "zh-CN");
  session.screenshot("gate");

  // Leaving it gives the layout and records the completed onboarding.
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(session.wait_until(kMainNav, json{"Agent", "游戏库", "插件中心", "回收站", "历史对话"}, kSettleWait));
  EXPECT_EQ(session.invoke("get_bootstrap_state")["ok"]["onboardingCompleted"], true);
  EXPECT_EQ(session.execute("return document.documentElement.dataset.theme"), "light");
  ASSERT_TRUE(session.wait_until(kPageShown, true, kSettleWait));
  session.screenshot("light");

  // A restart on the same home opens on the layout.
  session.restart();
  ASSERT_TRUE(session.wait_until(kMainNav, json{"Agent", "游戏库", "插件中心", "回收站", "历史对话"}, kSettleWait));
  EXPECT_EQ(session.execute(kWelcome), false);

  // Settings → language English.
  ASSERT_TRUE(click_button(session, "设置"));
  choose_language(session, "en");
  ASSERT_TRUE(session.wait_until(kMainNav, json{"Agent", "Library", "Plugins", "Trash", "History"}, kSettleWait));
  EXPECT_TRUE(session.wait_until(has_button("Settings"), true, kSettleWait));
  EXPECT_EQ(session.execute("return document.documentElement.lang"), "en");
  EXPECT_EQ(session.invoke("get_app_locale"), (json{{"ok", {{"locale", "en"}, {"effective_locale", "en"}}}}));
  ASSERT_TRUE(session.wait_until(kPageShown, true, kSettleWait));
  session.screenshot("english");

  // A language the back end refuses shows its error in the language in force.
  choose_language(session, "xx");
  EXPECT_TRUE(session.wait_until("const a = document.querySelector('.field-error'); return a ? a.textContent : null",
                                 "This app language is not supported. Choose a language from the list.", kSettleWait));
  EXPECT_EQ(session.invoke("get_app_locale")["ok"]["locale"], "en");
  session.screenshot("error");

  // The choice is kept by the back end across a restart.
  session.restart();
  ASSERT_TRUE(session.wait_until(kMainNav, json{"Agent", "Library", "Plugins", "Trash", "History"}, kSettleWait));
  EXPECT_EQ(session.execute("return document.documentElement.lang"), "en");
}

TEST(FrontEndShell, GtkDarkPreferenceGivesTheDarkTheme) {
  SessionOptions options = chinese_desktop();
  options.config_files["gtk-3.0/settings.ini"] = "[Settings]\ngtk-application-prefer-dark-theme=true\n";
  DesktopSession session(options);
  ASSERT_TRUE(session.wait_until(kWelcome, true, kSettleWait));
  EXPECT_EQ(session.execute("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
  EXPECT_EQ(session.execute("return document.documentElement.dataset.theme"), "dark");
  ASSERT_TRUE(click_button(session, "退出引导"));
  ASSERT_TRUE(session.wait_until(kMainNav, json{"Agent", "游戏库", "插件中心", "回收站", "历史对话"}, kSettleWait));
  ASSERT_TRUE(session.wait_until(kPageShown, true, kSettleWait));
  session.screenshot("dark");
}

}  // namespace
}  // namespace vlm::e2e
