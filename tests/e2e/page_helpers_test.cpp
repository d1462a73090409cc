// The shared page helpers against real controls in the real window: fields found by their label
// or placeholder receive typing with its input events, controls are found by role and name, and
// the page audit finds buttons that lie out of view or under another box without scrolling to them,
// and each fault that long names, paths and deep folders bring to a page while passing its sound
// form.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/page_audit.hpp"
#include "support/page_helpers.hpp"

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

// The fixture's listener stores a field's value at each input event, so typing is checked from two
// sides: the events it raised and the value it left behind. The last steps cover controls that
// must not be clicked or found.
TEST(PageHelpers, FindControlsByRoleAndNameAndTypeIntoFields) {
  // Each test opens a session of its own, so elements and window variables that one test adds to
  // its page are not there for the next.
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  // The listener sits on the surrounding box and relies on input events bubbling up to it. The
  // recorded values are kept on window, where scripts run by later calls can still read them.
  session.execute(kFixture);

  // This field is found through a label that points to it by id; the textarea in the next step has
  // no label and is found by its placeholder alone.
  EXPECT_TRUE(type_text(session, "备注", "你好"));
  EXPECT_TRUE(type_text(session, "输入你的回答…", "abc"));
  // Exactly two entries means one input event per text, carrying the complete value: typing "abc"
  // with an event per key would have recorded "a", "ab" and "abc". The brace list of two strings
  // is an array here, since the JSON library makes an object only from a list of pairs.
  EXPECT_EQ(session.execute("return window.__typed"), (json{"你好", "abc"}));
  EXPECT_EQ(session.execute("return document.getElementById('note').value"), "你好");

  // The checkbox has neither an id nor an aria-label; its name comes from the label element
  // wrapped around it.
  EXPECT_TRUE(click_control(session, "checkbox", "自己填写"));
  // Reads the live checked property, because the HTML attribute of that name does not follow a
  // click.
  EXPECT_EQ(session.execute("return document.querySelector('#helper-fixture input[type=checkbox]').checked"), true);

  // A disabled control is found but not clicked; a hidden one and a missing field are not found.
  EXPECT_EQ(session.execute(has_button("关闭")), true);
  // The visible text of this button is "x", so it is the aria-label that names it. The explicit
  // limit of 500 ms keeps a result that is expected to be false from taking the helper's default
  // wait.
  EXPECT_FALSE(click_button(session, "关闭", 500ms));
  // The button is in the document with exactly this text and is only hidden by display: none, so
  // the result shows that being shown counts as well as the name.
  EXPECT_EQ(session.execute(has_button("隐藏")), false);
  // No label or placeholder in the fixture has this text, so there is no field to type into.
  EXPECT_FALSE(type_text(session, "不存在", "x", 500ms));
}

// The second notice is shown from a zero timeout, in a later task than the first, so page code
// that watches for changes gets a turn between the two. The script reports itself done only after
// the replacement, which means the first notice has left the page before the test starts to wait
// for it.
TEST(PageHelpers, ANoticeIsFoundAfterALaterOneReplacedItAndOnlyOnce) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  // Two notices in a row, the first replaced before anything looked: as a busy machine can leave
  // them.
  session.execute_async(
      "const box = document.createElement('div'); document.body.append(box);"
      " const show = (text) => { const n = document.createElement('div'); n.dataset.noticeId = 'app-notice';"
      " n.textContent = text; box.replaceChildren(n); };"
      " show('已保存'); setTimeout(() => { show('已删除'); done(true); }, 0);");

  // Only the second notice is in the page by now, so this passes only if notices are remembered
  // from the moment they appear; a search of the current page would miss it.
  EXPECT_TRUE(wait_for_notice(session, "已保存"));
  // Each wait takes the notice it found: the same text needs a notice shown after it.
  EXPECT_FALSE(wait_for_notice(session, "已保存", 500ms));
  // Waiting twice for the first text, once without success, has not used up this notice: a wait
  // takes only a notice with its own text.
  EXPECT_TRUE(wait_for_notice(session, "已删除"));
  // The element of this notice is still in the page, so the false result shows that a notice once
  // taken is not found again merely because it remains visible.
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

// Places four buttons so that each takes a different way through the audit's position check:
// reachable, clipped by a scroll box, beyond the window, and under a panel. What is tested is the
// point at each button's centre, first against the window's bounds and then by asking which
// element lies on top there.
TEST(PageAudit, FindsButtonsOutOfViewOrCoveredWhereTheyLie) {
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  // The height matters to the expected result. "Below" starts a little over 600 pixels down, after
  // the 600-pixel spacer, which is outside the 160-pixel scroll box but still inside a window 680
  // pixels high. It therefore passes the bounds check and fails as covered; in a noticeably
  // shorter window it would be out of view instead.
  ASSERT_TRUE(set_window_size(session, 1024, 680));
  session.execute(kAuditFixture);

  // The selector matches all four buttons, and the script visits them in document order. That
  // gives the order Below, Past, Under in the expected list, whatever their positions on the
  // screen.
  const json problems = audit_page(session, AuditOptions{.in_view = {"#audit-fixture .probe"}});
  // Starts as an explicit array because a default json value is null, and null would not equal an
  // empty array if nothing were found.
  json found = json::array();
  // The audit also judges the contrast, text and headers of the application that is still on the
  // page. Those results are not the subject here, so only the two kinds about position are kept,
  // in the order reported.
  for (const json& problem : problems) {
    // Both kinds carry a text, which the audit takes from the button's own content here, as the
    // buttons have no aria-label.
    if (problem["kind"] == "covered" || problem["kind"] == "out of view")
      found.push_back(json::array({problem["kind"], problem["text"]}));
  }
  // The button inside the box's view passes; the one the box would have to scroll to is covered by
  // what lies at its place on the page.
  EXPECT_EQ(found, json::parse(R"([["covered", "Below"], ["out of view", "Past"], ["covered", "Under"]])")) << problems;
  // The audit measured the page as it lay: it scrolled nothing.
  EXPECT_EQ(session.execute("return document.querySelector('#audit-fixture .scroller').scrollTop;"), 0);

  // No such button on the page at all is reported too.
  const json absent = audit_page(session, AuditOptions{.in_view = {"#audit-fixture .absent"}});
  // Compares the whole object, so a problem of this kind with a further field would not match.
  // Other problems in the array are allowed, since the application behind the fixture is audited
  // too.
  EXPECT_NE(std::find(absent.begin(), absent.end(), json{{"kind", "missing"}, {"text", "#audit-fixture .absent"}}),
            absent.end())
      << absent;
}

// A fault of a page that long values bring, drawn small, beside the sound form of the same view:
// the audit reports the fault by its kind and finds nothing in the sound form.
struct LayoutCase {
  // Used only in the trace, so that a failure says which case was drawn.
  std::string name;
  // Compared as a whole string with the kinds the audit returned, so the wording has to agree to
  // the letter.
  std::string kind;
  // An HTML fragment that is set as innerHTML: style elements in it take effect, script elements
  // would not run. This form may bring problems of further kinds beside the one named.
  std::string faulty;
  // Held to a stricter measure than the faulty form: not one problem of whatever kind may remain.
  // It should differ from the faulty form in as little as possible, so that a difference in the
  // result can be put down to that one change.
  std::string sound;
};

// The sizes are tied to the 1024 by 680 window the test sets: a block 1400 pixels wide runs past
// it and one of 900 fits, so another window size means checking them again. In the case of the two
// cards, each 60 pixels high, a margin of -30 lays the second over the lower half of the first,
// while a margin of 10 leaves a gap. Style elements name #layout-fixture in their selectors, which
// keeps them off the rest of the page, and they vanish with the next drawing.
const std::vector<LayoutCase> kLayoutCases = {
    {"ASizeBesideALongName", "short text broken",
     "<table style='width: 160px'><tr><td style='overflow-wrap: anywhere'>HighResolutionCharacterTextures.bsa</td>"
     "<td style='word-break: break-all'>108 KB</td></tr></table>",
     "<table style='width: 160px'><tr><td style='overflow-wrap: anywhere'>HighResolutionCharacterTextures.bsa</td>"
     "<td style='white-space: nowrap'>108 KB</td></tr></table>"},
    {"ADateBesideALongName", "short text broken",
     "<table style='width: 300px'><tr><td style='overflow-wrap: anywhere'>HighResolutionCharacterTextures.bsa</td>"
     "<td>1/1/27, 12:12 PM</td></tr></table>",
     "<table style='width: 300px'><tr><td style='overflow-wrap: anywhere'>HighResolutionCharacterTextures.bsa</td>"
     "<td style='white-space: nowrap'>1/1/27, 12:12 PM</td></tr></table>"},
    {"AColumnHeader", "header broken",
     "<table><tr><th style='width: 60px'>Moved to the trash at</th><td>x</td></tr></table>",
     "<table><tr><th style='white-space: nowrap'>Moved to the trash at</th><td>x</td></tr></table>"},
    {"AChineseLabel", "label broken",
     "<dl style='display: flex; width: 200px'><dt style='min-width: 0; width: 30px'>存储目录</dt><dd>/x</dd></dl>",
     "<dl style='display: flex; width: 200px'><dt style='flex: none'>存储目录</dt><dd>/x</dd></dl>"},
    {"ANameBrokenWhereItHasSpaces", "broken inside a word",
     "<p style='width: 130px; word-break: break-all'>The Chronicles of the Northern Realms Remastered</p>",
     "<p style='width: 130px; overflow-wrap: anywhere'>The Chronicles of the Northern Realms Remastered</p>"},
    {"APathBrokenInsideAFolder", "broken inside a word",
     "<p style='width: 210px; font-family: monospace; overflow-wrap: anywhere'>/mnt/second/Games/HighResolution/Characters/Armor</p>",
     "<p style='width: 210px; font-family: monospace; overflow-wrap: anywhere'>/mnt/<wbr>second/<wbr>Games/<wbr>HighResolution/"
     "<wbr>Characters/<wbr>Armor</p>"},
    {"ANameInANarrowColumn", "squeezed",
     "<p style='width: 50px; overflow-wrap: anywhere'>HighResolutionCharacterTextures</p>",
     "<p style='width: 300px; overflow-wrap: anywhere'>HighResolutionCharacterTextures</p>"},
    {"ANameCutWithoutAnEllipsis", "cut without an ellipsis",
     "<p style='width: 120px; overflow: hidden; white-space: nowrap'>The Chronicles of the Northern Realms</p>",
     "<p style='width: 120px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis' title='The Chronicles of the Northern Realms'>"
     "The Chronicles of the Northern Realms</p>"},
    {"ANameCutWithoutATitle", "cut without its whole text",
     "<p style='width: 120px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis'>The Chronicles of the Northern Realms</p>",
     "<p style='width: 120px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis' title='The Chronicles of the Northern Realms'>"
     "The Chronicles of the Northern Realms</p>"},
    {"AButtonsTextPastItsBorder", "text out of its box",
     "<button type='button' style='width: 120px; white-space: nowrap; overflow: visible'>The Chronicles of the Northern Realms</button>",
     "<button type='button' style='width: 120px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis'"
     " title='The Chronicles of the Northern Realms'>The Chronicles of the Northern Realms</button>"},
    {"ARowPastItsCard", "out of its box",
     "<div class='card' style='width: 200px'><div style='width: 400px'>a row</div></div>",
     "<div class='card' style='width: 200px'><div style='width: 100%'>a row</div></div>"},
    {"CardsOverEachOther", "cards overlap",
     "<div class='card' style='height: 60px'>tree</div><div class='card' style='height: 60px; margin-top: -30px'>details</div>",
     "<div class='card' style='height: 60px'>tree</div><div class='card' style='height: 60px; margin-top: 10px'>details</div>"},
    {"ARowUnderTheNextColumn", "text covered",
     "<div style='display: flex'><div style='width: 100px'><span style='white-space: nowrap'>a row that runs far past its column</span></div>"
     "<div style='width: 300px; background: #fff'>details</div></div>",
     "<div style='display: flex'><div style='width: 100px'><span style='overflow-wrap: anywhere'>a row that runs far past its column</span></div>"
     "<div style='width: 300px; background: #fff'>details</div></div>"},
    {"ABoxScrollingSideways", "sideways scroll",
     "<div style='width: 200px; overflow: auto'><div style='width: 600px'>wide</div></div>",
     "<div style='width: 200px; overflow: auto'><div style='width: 100%'>wide</div></div>"},
    {"APageWiderThanTheWindow", "sideways scroll", "<div style='width: 1400px'>wide</div>",
     "<div style='width: 900px'>wide</div>"},
    {"AThaiNameBrokenInsideAWord", "broken inside a word",
     "<p style='width: 160px; word-break: break-all'>ตำนานแห่งมงกุฎเถ้าถ่านฉบับสมบูรณ์พร้อมส่วนขยายทั้งหมดและเพลงประกอบ</p>",
     "<p style='width: 160px'>ตำนานแห่งมงกุฎเถ้าถ่านฉบับสมบูรณ์พร้อมส่วนขยายทั้งหมดและเพลงประกอบ</p>"},
    {"AKoreanNameBrokenInsideAWord", "broken inside a word",
     "<p style='width: 160px'>영원의 왕국 연대기 리마스터 완전판 모든 확장팩과 사운드트랙 포함</p>",
     "<p style='width: 160px; word-break: keep-all'>영원의 왕국 연대기 리마스터 완전판 모든 확장팩과 사운드트랙 포함</p>"},
    {"AVersionOneCharacterALine", "one character per line", "<p style='width: 4px; overflow-wrap: anywhere'>Version</p>",
     "<p style='white-space: nowrap'>Version</p>"},
    {"ADescriptionClampedWithoutATitle", "cut in height without its whole text",
     "<p style='width: 200px; display: -webkit-box; -webkit-line-clamp: 2; -webkit-box-orient: vertical; overflow: hidden'>"
     "Replaces every armour texture of the leather set with a hand painted version at four times the resolution.</p>",
     "<p style='width: 200px; display: -webkit-box; -webkit-line-clamp: 2; -webkit-box-orient: vertical; overflow: hidden'"
     " title='Replaces every armour texture of the leather set with a hand painted version at four times the resolution.'>"
     "Replaces every armour texture of the leather set with a hand painted version at four times the resolution.</p>"},
    {"ANameInABoxOfFixedHeight", "cut in height",
     "<p style='width: 200px; height: 1.2em; overflow: hidden'>The Chronicles of the Ashen Crown Remastered Definitive Edition</p>",
     "<p style='width: 200px; min-height: 1.2em; overflow: hidden'>The Chronicles of the Ashen Crown Remastered Definitive Edition</p>"},
    {"ALineBelowTheFoldCovered", "text covered",
     "<div style='height: 1500px'></div><div style='position: relative; height: 40px'><span>a line far below the fold</span>"
     "<div style='position: absolute; left: 0; top: 0; width: 300px; height: 40px; background: #fff'>over it</div></div>",
     "<div style='height: 1500px'></div><div style='position: relative; height: 40px'><span>a line far below the fold</span>"
     "<div style='position: absolute; left: 400px; top: 0; width: 300px; height: 40px; background: #fff'>beside it</div></div>"},
    {"ACodeLineWithoutAScrollBar", "sideways scroll without a scroll bar",
     "<style>#layout-fixture pre::-webkit-scrollbar { height: 0 }</style>"
     "<pre style='width: 200px; overflow: auto'>const path = '/mnt/second/Games/HighResolution/Characters/Armor/Leather';</pre>",
     "<style>#layout-fixture pre::-webkit-scrollbar { height: 10px } #layout-fixture pre::-webkit-scrollbar-thumb { background: #666 }</style>"
     "<pre style='width: 200px; overflow: auto'>const path = '/mnt/second/Games/HighResolution/Characters/Armor/Leather';</pre>"},
    {"AWideTableOutOfItsCard", "out of its box",
     "<div class='card' style='width: 200px'><table><tr><th>Name</th><th>Version</th><th>Source</th><th>Installed</th></tr></table></div>",
     "<style>#layout-fixture .wide::-webkit-scrollbar { height: 10px } #layout-fixture .wide::-webkit-scrollbar-thumb { background: #666 }</style>"
     "<div class='card' style='width: 200px'><div class='wide' style='overflow-x: auto'><table><tr><th>Name</th><th>Version</th><th>Source</th>"
     "<th>Installed</th></tr></table></div></div>"},
    {"AnIconPastItsCard", "out of its box",
     "<div class='card' style='width: 100px'><svg class='icon' viewBox='0 0 10 10' style='width: 300px; height: 10px'>"
     "<rect width='10' height='10'/></svg></div>",
     "<div class='card' style='width: 100px'><svg class='icon' viewBox='0 0 10 10' style='width: 10px; height: 10px'>"
     "<rect width='10' height='10'/></svg></div>"},
    {"ANoticePastTheWindow", "out of the window",
     "<div style='position: fixed; bottom: 20px; left: 50%; transform: translateX(-50%); white-space: nowrap; background: #fff'>"
     "Started HighResolutionLeatherArmorRetextureOverhaulWithWornVariantsAndMatchingNormalMapsForAllRace and HighResolutionLeatherArmorRetextureOverhaulWithWornVariants</div>",
     "<div style='position: fixed; bottom: 20px; left: 50%; transform: translateX(-50%); width: max-content; max-width: calc(100vw - 2rem);"
     " overflow-wrap: anywhere; background: #fff'>"
     "Started HighResolutionLeatherArmorRetextureOverhaulWithWornVariantsAndMatchingNormalMapsForAllRace and HighResolutionLeatherArmorRetextureOverhaulWithWornVariants</div>"},
    {"APlaceholderCut", "placeholder cut",
     "<input style='width: 120px' placeholder='Search titles, summaries and game names'>",
     "<input style='width: 320px' placeholder='Search titles, summaries and game names'>"},
    {"ATitleHoldingALineBreak", "cut without its whole text",
     "<p style='width: 120px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis' title='The Chronicles'>The Chronicles\n"
     "of the Northern Realms</p>",
     "<p style='width: 120px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis' title='The Chronicles\nof the Northern Realms'>"
     "The Chronicles\nof the Northern Realms</p>"},
    {"ALineInADetailsOpenedUnderABoxOrClosed", "text covered",
     "<details open><summary>More</summary><div style='position: relative; height: 40px'><span>a line under a box</span>"
     "<div style='position: absolute; left: 0; top: 0; width: 300px; height: 40px; background: #fff'>over it</div></div></details>",
     "<details><summary>More</summary><p>a line the closed details holds</p><p>and another one</p></details>"
     "<p style='background: #fff'>the first line after the details</p><p style='background: #fff'>and the second</p>"},
    {"AnErrorTextPale", "text contrast",
     "<p style='color: #ff3b30; background: #fff5f4'>Network error: Couldn't resolve host name</p>",
     "<p style='color: #c4000a; background: #fff5f4'>Network error: Couldn't resolve host name</p>"},
    {"ALargeTitleAtThreeToOne", "text contrast", "<h2 style='font-size: 24px; color: #aaa'>Plug-in center</h2>",
     "<h2 style='font-size: 24px; color: #888'>Plug-in center</h2>"},
    {"ATallCodeBlocksBarBelowTheView", "scroll bar out of sight",
     "<style>#layout-fixture pre::-webkit-scrollbar { height: 10px; width: 10px } #layout-fixture pre::-webkit-scrollbar-thumb { background: #666 }</style>"
     "<div style='height: 200px; overflow: auto'><pre style='width: 200px; overflow: auto'>" +
         std::string(30, 'x') +
         "const path = '/mnt/second/Games/HighResolution/Characters/Armor/Leather';\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14</pre></div>",
     "<style>#layout-fixture pre::-webkit-scrollbar { height: 10px; width: 10px } #layout-fixture pre::-webkit-scrollbar-thumb { background: #666 }</style>"
     "<div style='height: 200px; overflow: auto'><pre style='width: 200px; max-height: 180px; overflow: auto'>" +
         std::string(30, 'x') +
         "const path = '/mnt/second/Games/HighResolution/Characters/Armor/Leather';\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14</pre>"
         "<p>after it</p><div style='height: 400px'></div></div>"},
    {"AControlPastTheWindow", "control out of view",
     "<div style='overflow: hidden; width: 1000px'><div style='margin-left: 1100px; width: 100px'><button type='button'>Open</button></div></div>",
     "<div style='overflow: hidden; width: 1000px'><div style='margin-left: 800px; width: 100px'><button type='button'>Open</button></div></div>"},
};

// The kinds of the problems found.
std::vector<std::string> kinds_of(const json& problems) {
  // Keeps the order and any duplicates, so the list has one entry per problem.
  std::vector<std::string> kinds;
  // Indexing a const json value requires the key to exist, so this relies on each problem having a
  // kind; the script sets one in each object it pushes. A kind that was not a string would throw
  // in the conversion.
  for (const json& problem : problems) kinds.push_back(problem["kind"]);
  return kinds;
}

// One window for every case: the application is hidden, and each drawing takes the page alone.
TEST(PageAudit, FindsEachFaultOfLongValuesAndNothingInItsSoundForm) {
  // With one session, two things pass from case to case: the content of the fixture and the scroll
  // position. Each drawing replaces the first, and the check at the end of the loop watches over
  // the second.
  DesktopSession session(SessionOptions{.environment = {"LANGUAGE=zh_CN", "LANG=C.UTF-8"}});
  // An ASSERT, because the widths in the cases mean nothing in a window of another size.
  ASSERT_TRUE(set_window_size(session, 1024, 680));
  // With the root at display: none the application's elements have no boxes, so the script's
  // shown() leaves them out and they add no problems. The fixture sets its own black on white,
  // which makes the contrast of a drawing independent of the theme. The script returns true so
  // that the assertion has a value to show that it ran to its end.
  ASSERT_EQ(
      session.execute(
          "document.getElementById('root').style.display = 'none'; const box = document.createElement('div');"
          " box.id = 'layout-fixture'; box.style.color = '#000'; box.style.background = '#fff'; document.body.append(box);"
          " return true;"),
      true);
  // The page alone, with nothing drawn, passes.
  ASSERT_EQ(audit_page(session), json::array());
  // Assigning innerHTML replaces the previous drawing completely, so nothing has to be removed
  // between cases.
  const auto draw = [&](const std::string& html) {
    // Dumping the fragment as JSON gives a quoted and escaped JavaScript string literal. A line
    // break inside a title, as in the case of the title holding one, is written as \n in the
    // script and becomes a real line break again in the page.
    return session.execute("document.getElementById('layout-fixture').innerHTML = " + json(html).dump() + "; return true;");
  };
  for (const LayoutCase& layout : kLayoutCases) {
    // The trace lasts until the end of the loop body, so it is attached to failures of both forms
    // of this case and gone before the next.
    SCOPED_TRACE(layout.name);
    // A failed ASSERT ends the whole test, leaving the later cases undrawn, whereas a failed
    // EXPECT below lets the loop go on to the next case.
    ASSERT_EQ(draw(layout.faulty), true);
    // No wait is needed after drawing: reading boxes and computed styles makes the browser bring
    // the layout up to date first.
    const json faulty = audit_page(session);
    const auto kinds = kinds_of(faulty);
    // Looks for the kind among all those returned instead of comparing the full list, so further
    // problems in the same drawing do not matter. The message prints the complete array, which
    // shows what was reported in its place.
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), layout.kind) != kinds.end())
        << "no \"" << layout.kind << "\" in " << faulty;
    // Drawn over the faulty form in the same fixture, so both are judged with the same window,
    // colours and surroundings.
    ASSERT_EQ(draw(layout.sound), true);
    // The page was shown to pass with an empty fixture before the loop, so a problem reported here
    // comes from this drawing and not from what surrounds it.
    EXPECT_EQ(audit_page(session), json::array());
    // Whatever the audit scrolled to judge a line, the page lies as it did.
    EXPECT_EQ(session.execute("return document.scrollingElement.scrollTop"), 0);
  }
}

}  // namespace
}  // namespace vlm::e2e
