/*
 * Runs a script in the page that returns a JSON array of layout and contrast problems, empty when
 * it found none, and repeats it over window sizes, languages and themes. audit_in_every_look sets
 * up a combination, lets the caller's callback confirm the view, takes a picture and then audits.
 * Problems are recorded as non-fatal test expectations, so one run can gather them from several
 * looks, while a setup step that does not complete ends the run. Size, language and theme are
 * state of the session and nothing here puts them back, so a caller that needs other values
 * afterwards sets them itself.
 */
#include "page_audit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace vlm::e2e {
namespace {

using nlohmann::json;

// Measures the page as it is laid out and painted. Colours are read back through a canvas, which
// turns any colour the engine accepts (oklch, color-mix...) into sRGB bytes.
const std::string kAuditScript = R"JS(
const options = arguments[0] || {};
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 1;
const ctx = canvas.getContext('2d', {willReadFrequently: true});
const rgba = (css) => {
  ctx.clearRect(0, 0, 1, 1);
  ctx.fillStyle = 'rgb(1, 2, 3)';
  ctx.fillStyle = css;
  ctx.fillRect(0, 0, 1, 1);
  const d = ctx.getImageData(0, 0, 1, 1).data;
  return [d[0], d[1], d[2], d[3] / 255];
};
const over = (below, top) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
const mix = (a, b, share) => [0, 1, 2].map((i) => a[i] * (1 - share) + b[i] * share).concat(1);
const channel = (v) => { const c = v / 255; return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
const luminance = (c) => 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
const ratio = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
// The colour at a point of `el` once everything from the root down to it is painted: each box's
// background over what is behind it, each opacity blending its whole subtree into what is behind.
const painted = (el, top) => {
  const chain = [];
  for (let e = el; e; e = e.parentElement) chain.unshift(e);
  const at = (i, behind) => {
    if (i === chain.length) return top ? over(behind, top) : behind;
    const style = getComputedStyle(chain[i]);
    const inner = at(i + 1, over(behind, rgba(style.backgroundColor)));
    return mix(behind, inner, parseFloat(style.opacity));
  };
  return at(0, [255, 255, 255, 1]);
};
const shown = (el) => {
  if (el.getClientRects().length === 0 || el.closest('.sr-only, [aria-hidden="true"] .sr-only')) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
};
const label = (el) => (el.getAttribute('aria-label') || el.textContent || el.title || el.className || el.tagName).trim().slice(0, 60);
const problems = [];
if (ratio(rgba('oklch(100% 0 0)'), [0, 0, 0, 1]) < 20) problems.push({kind: 'canvas', text: 'the canvas does not read oklch colours'});

// Text laid out one character per line: a text with a word of three or more letters whose every
// line box holds a single character; and a short label (a word of two or more letters, no space)
// broken over lines.
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (!/[\p{L}\p{N}]{2,}/u.test(node.data)) continue;
  const parent = node.parentElement;
  if (!parent || parent.closest('option, select, textarea, script, style, .sr-only') || !shown(parent)) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = new Set([...range.getClientRects()].filter((r) => r.width > 1 && r.height > 0).map((r) => Math.round(r.top)));
  const word = node.data.trim();
  const characters = [...word.replace(/\s+/g, '')].length;
  if (lines.size >= 2 && lines.size >= characters && /[\p{L}\p{N}]{3,}/u.test(word)) problems.push({kind: 'one character per line', text: word.slice(0, 60), lines: lines.size});
  // A short label without spaces is one word: it is never broken over lines.
  else if (lines.size >= 2 && characters <= 12 && !/\s/.test(word)) problems.push({kind: 'label broken', text: word, lines: lines.size});
}

// Every visible button and badge: its text against what is painted behind it.
const controls = [...document.querySelectorAll('button, [role="button"], a.button, .badge, [role="tab"]')].filter(shown);
for (const el of controls) {
  const text = el.innerText.trim();
  if (text === '') continue;
  const style = getComputedStyle(el);
  const background = painted(el, null);
  const foreground = painted(el, rgba(style.color));
  const disabled = el.disabled === true || el.getAttribute('aria-disabled') === 'true';
  const needed = disabled ? 3 : 4.5;
  const measured = ratio(foreground, background);
  if (measured < needed) problems.push({kind: disabled ? 'disabled contrast' : 'contrast', text: label(el), ratio: Math.round(measured * 100) / 100});
}

// Buttons side by side in a header keep a gap between them.
const headers = [...document.querySelectorAll('header, .page-header, .detail-header, .toolbar, .card-actions')].filter(shown);
for (const header of headers) {
  const buttons = [...header.querySelectorAll('button, a.button, .badge')].filter(shown).map((b) => [b, b.getBoundingClientRect()]);
  for (const [a, ra] of buttons) {
    for (const [b, rb] of buttons) {
      if (a === b || a.contains(b) || b.contains(a) || ra.left > rb.left) continue;
      const sameRow = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > 4;
      const gap = rb.left - ra.right;
      if (sameRow && gap < 4 && rb.right > ra.left) problems.push({kind: 'buttons touch', text: label(a) + ' | ' + label(b), gap: Math.round(gap)});
    }
  }
}

// The named buttons are the topmost element at their centre as the page lies now: nothing is
// scrolled first, so a button the user would have to scroll to, or one under another box, counts.
for (const selector of options.inView || []) {
  const targets = [...document.querySelectorAll(selector)].filter(shown);
  if (targets.length === 0) problems.push({kind: 'missing', text: selector});
  for (const el of targets) {
    const r = el.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
      problems.push({kind: 'out of view', text: label(el), x: Math.round(x), y: Math.round(y)});
      continue;
    }
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) problems.push({kind: 'covered', text: label(el), by: hit ? label(hit) : null});
  }
}

// Boxes that must not scroll sideways.
for (const selector of options.noSidewaysScroll || []) {
  for (const el of [...document.querySelectorAll(selector)].filter(shown)) {
    for (const inner of [el, ...el.querySelectorAll('*')]) {
      if (inner.scrollWidth > inner.clientWidth + 1 && /auto|scroll/.test(getComputedStyle(inner).overflowX)) {
        problems.push({kind: 'sideways scroll', text: label(inner), scrollWidth: inner.scrollWidth, clientWidth: inner.clientWidth});
      }
    }
  }
}
return problems;
)JS";

// Width and height of the page's inside, in CSS pixels. One width lies below the 1100 pixels that
// matter to the sidebar and the other above, so both situations are measured.
constexpr std::array<std::pair<int, int>, 2> kSizes = {{{1024, 680}, {1440, 920}}};
// With two entries in each of the three arrays, a full run covers 2 x 2 x 2 = 8 looks. A language
// added here also has to be understood by the ready callbacks, which receive it by this name.
constexpr std::array kLocales = {"en", "zh-CN"};
// These names go to set_theme and also into the picture names, so renaming one renames the
// pictures.
constexpr std::array kThemes = {"light", "dark"};

// True once the sidebar is open (the guide has none). Below 1100 pixels it stays open only as the
// user's kept choice.
bool sidebar_open(DesktopSession& session) {
  // A page without a .sidebar element satisfies the first half, so the wait does not run out
  // there. The double negation turns the element found into a plain boolean, which can be compared
  // with true.
  return session.wait_until("return !document.querySelector('.sidebar') || !!document.querySelector('.sidebar.is-open')", true, kPageWait);
}

}  // namespace

// Judges the page as it stands, so the caller waits for the view first. Contrast is taken after
// blending backgrounds and opacities from the root down: black text on a white button with opacity
// 0.5 on a white page becomes grey 127.5, a ratio of about 3.98. An enabled button needs 4.5 and
// is reported with that; a disabled one needs 3 and passes.
json audit_page(DesktopSession& session, const AuditOptions& options) {
  // An empty list leaves its check nothing to do. A selector in inView that matches no shown
  // element is reported as missing, while one in noSidewaysScroll that matches nothing is passed
  // over.
  const json args = {{"inView", options.in_view}, {"noSidewaysScroll", options.no_sideways_scroll}};
  // The entries of args become the script's arguments, so the options object is wrapped in an
  // array to arrive whole as arguments[0]. Spelling out json::array avoids leaving the meaning of
  // a one-element brace list to the JSON library.
  return session.post("/execute/sync", {{"script", kAuditScript}, {"args", json::array({args})}})["value"];
}

// Returns false when the page's inside has not taken exactly this size within kPageWait.
bool set_window_size(DesktopSession& session, int width, int height) {
  session.post("/window/rect", {{"width", width}, {"height", height}});
  // The wait looks at the inner size because the page can learn of the resize after the request
  // has returned, and measuring before that would judge the old layout.
  return session.wait_until("return [window.innerWidth, window.innerHeight]", json::array({width, height}), kPageWait);
}

// True means that each look was reached and audited, not that the audits found nothing: problems
// are recorded in the test's result instead. On false the remaining looks are skipped, and the
// failure is already recorded.
bool audit_in_every_look(DesktopSession& session, const std::string& name,
                         const std::function<bool(const std::string& locale)>& ready, const AuditOptions& options) {
  // A step that could not be taken says which look it was on and leaves a picture of it.
  const auto stuck = [&](const std::string& step, const std::string& look) {
    // The suffix keeps this picture apart from the regular one of the same look.
    session.screenshot(look + "-stuck");
    // ADD_FAILURE does not return from the function, so the lambda can still hand back false for
    // the caller to pass on.
    ADD_FAILURE() << step << " did not complete for " << look;
    return false;
  };
  for (const auto& [width, height] : kSizes) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!set_window_size(session, width, height)) return stuck("resizing the window", name + "-" + size);
    // Asked again after each resize, because the width bears on whether the sidebar stays open and
    // its state changes the room left for the page.
    if (!sidebar_open(session)) return stuck("finding the sidebar open", name + "-" + size);
    for (const std::string locale : kLocales) {
      if (!set_language(session, locale)) return stuck("switching the language", name + "-" + locale + "-" + size);
      // Called after the language switch, so the callback can wait for text in that language. It
      // runs once per language and is not repeated for the themes.
      if (!ready(locale)) return stuck("waiting for the view", name + "-" + locale + "-" + size);
      for (const std::string theme : kThemes) {
        // For the name "library" this gives, for example, "library-zh-CN-dark-1440x920".
        const std::string look = name + "-" + locale + "-" + theme + "-" + size;
        if (!set_theme(session, theme)) return stuck("switching the theme", look);
        // The page is measured once it has come to rest, as the picture shows it.
        session.screenshot(look);
        const json problems = audit_page(session, options);
        // Being an EXPECT, a mismatch prints the whole array with the look's name and the loop
        // goes on to the next theme.
        EXPECT_EQ(problems, json::array()) << look;
      }
    }
  }
  return true;
}

}  // namespace vlm::e2e
