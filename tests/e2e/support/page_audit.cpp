/*
 * Takes a page through two window sizes, two languages and two themes, pictures each combination
 * and fails the test for whatever is measured wrong there. The measuring is done by a script that
 * runs inside the page and returns a list of problems; the C++ side hands it the caller's options,
 * adds what the value reading finds and expects the joined list to be empty. The walk goes size,
 * sidebar, language, the caller's own readiness check, theme, picture, audit, and the later steps
 * rely on the earlier ones. A step that does not complete ends the walk, while a problem found
 * does not.
 */
#include "page_audit.hpp"

#include "page_language.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "page_audit_legibility.hpp"
#include "value_reading.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

// Measures the page as it is laid out and painted. Colours are read back through a canvas, which
// turns any colour the engine accepts (oklch, color-mix...) into sRGB bytes.
const std::string kAuditScript = std::string(R"JS(
const options = arguments[0] || {};
const problems = [];
// Every scroll position the judging below the fold changes, put back before the verdict.
const scrolled = new Map();
const restoreScrolls = () => {
  for (const [el, [top, left]] of scrolled) {
    el.scrollTop = top;
    el.scrollLeft = left;
  }
};
try {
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
// What a closed <details> holds past its summary keeps its boxes, but is not drawn.
const inClosedDetails = (el) => {
  for (let e = el; e.parentElement; e = e.parentElement) {
    const d = e.parentElement;
    if (d.tagName === 'DETAILS' && !d.open && !(e.tagName === 'SUMMARY' && e === d.querySelector(':scope > summary'))) return true;
  }
  return false;
};
const shown = (el) => {
  if (el.getClientRects().length === 0 || el.closest('.sr-only, [aria-hidden="true"] .sr-only') || inClosedDetails(el)) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
};
// An SVG element's className is no string and it has no innerText: every element's text and class
// are read as strings.
const textOf = (el) => (typeof el.innerText === 'string' ? el.innerText : el.textContent || '');
const classOf = (el) => el.getAttribute('class') || '';
const label = (el) => (el.getAttribute('aria-label') || el.textContent || el.getAttribute('title') || classOf(el) || el.tagName).trim().slice(0, 60);
// Whether a title (the element's or an ancestor's) or an accessible name shows the text whole. White
// space is compared as one space: a line break the title holds is laid out as a space. A value's
// hidden characters are written there as stand-ins ("[U+202E]", "[⏎]"), as the page marks them.
const spaced = (text) => text.replace(/\s+/g, ' ').trim();
const unmarked = (text) => spaced(text.replace(/\[(⇥|⏎)\]/gu, ' ').replace(/\[U\+[0-9A-F]{4,6}\]/gu, '').replace(/[\u0000-\u0008\u000e-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/gu, ''));
const shownWhole = (el, text) => {
  const whole = unmarked(text);
  for (let e = el; e; e = e.parentElement) {
    if (unmarked(e.getAttribute('title') || '').includes(whole) || unmarked(e.getAttribute('aria-label') || '').includes(whole)) return true;
  }
  return false;
};
if (ratio(rgba('oklch(100% 0 0)'), [0, 0, 0, 1]) < 20) problems.push({kind: 'canvas', text: 'the canvas does not read oklch colours'});

// Text laid out one character per line: a text with a word of three or more letters whose every
// line box holds a single character; a short label (a word of two or more letters, no space), a
// short text (a size, a date, a label of up to two words) or a header broken over lines.
const sizeOrDate = /^([\d.,]+\s?[KMGT]?i?B|[\d/.,:\s-]*\d{1,2}:\d{2}(:\d{2})?(\s?[AP]M)?|\d{1,4}[/.-]\d{1,2}[/.-]\d{1,4})$/;
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const texts = [];
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (!/[\p{L}\p{N}]{2,}/u.test(node.data)) continue;
  const parent = node.parentElement;
  if (!parent || parent.closest('option, select, textarea, script, style, .sr-only') || !shown(parent)) continue;
  texts.push(node);
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = new Set([...range.getClientRects()].filter((r) => r.width > 1 && r.height > 0).map((r) => Math.round(r.top)));
  if (lines.size < 2) continue;
  const word = node.data.trim();
  const characters = [...word.replace(/\s+/g, '')].length;
  const words = word.split(/\s+/).length;
  // A piece of a longer text (a folder of a path) is judged with the whole.
  const whole = parent.textContent.trim() === word;
  if (lines.size >= characters && /[\p{L}\p{N}]{3,}/u.test(word)) problems.push({kind: 'one character per line', text: word.slice(0, 60), lines: lines.size});
  else if (!whole) continue;
  // A short label without spaces is one word: it is never broken over lines.
  else if (characters <= 12 && !/\s/.test(word)) problems.push({kind: 'label broken', text: word, lines: lines.size});
  else if ((characters <= 20 && words <= 2) || sizeOrDate.test(word)) problems.push({kind: 'short text broken', text: word, lines: lines.size});
  else if (parent.closest('th, dt, [role="columnheader"]')) problems.push({kind: 'header broken', text: word.slice(0, 60), lines: lines.size});
}

// Where a text breaks over lines, per block of text: the nearest box around it that is not inline
// (a flex item is a block of its own, so a button's label is one), its characters read in order
// with the break opportunities between them (spaces, a <wbr>, a box inside the line). A line may
// break at an opportunity, after a path's separator or a hyphen, between two words as the page's
// own word segmenter finds them in any script (Thai has no spaces, Korean words are spaced), and
// beside a Han or kana character (Chinese and Japanese break between any two); inside a word only
// where that word begins its line, being too long for any. A text of three lines or more whose
// widest line is under six of its letters wide is squeezed.
const inline = new Map();
const isInline = (el) => {
  if (!inline.has(el)) inline.set(el, getComputedStyle(el).display === 'inline');
  return inline.get(el);
};
const blockOf = (node) => {
  let e = node.parentElement;
  while (e && e !== document.body && isInline(e)) e = e.parentElement;
  return e;
};
const kMaxBlockCharacters = 2000;
const kNarrowestLines = 6;
const opportunity = /[\s\u200b]/u;
const breaksBeside = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u3000-\u303f\uff00-\uffef]/u;
const breaksAfter = /[\/\\\-]/;
const segmenter = new Intl.Segmenter(document.documentElement.lang || undefined, {granularity: 'word'});
const charactersOf = (block) => {
  const out = [];
  const visit = (el) => {
    for (const child of el.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        for (let i = 0; i < child.data.length;) {
          const ch = String.fromCodePoint(child.data.codePointAt(i));
          const range = document.createRange();
          range.setStart(child, i);
          range.setEnd(child, i + ch.length);
          const rect = [...range.getClientRects()].find((r) => r.width > 0 && r.height > 0) || null;
          out.push({ch, rect});
          i += ch.length;
        }
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        if (child.tagName === 'BR') out.push({ch: '\n', rect: null, forced: true});
        else if (child.tagName === 'WBR' || !isInline(child)) out.push({ch: '\u200b', rect: null});
        else if (shown(child)) visit(child);
      }
    }
  };
  visit(block);
  return out;
};
const blocks = new Set();
for (const node of texts) {
  const block = blockOf(node);
  if (block) blocks.add(block);
}
for (const block of blocks) {
  const range = document.createRange();
  range.selectNodeContents(block);
  if (new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size < 2) continue;
  const all = charactersOf(block);
  if (all.length > kMaxBlockCharacters) continue;
  // Each laid-out character's line, a new one where a character starts below the last one's middle.
  let line = -1;
  let last = null;
  for (const c of all) {
    if (!c.rect || /\s/u.test(c.ch)) continue;
    if (!last || c.rect.top > last.rect.top + last.rect.height / 2) line += 1;
    c.line = line;
    last = c;
  }
  // The word each character belongs to, as the segmenter reads the block's text.
  const whole = all.map((c) => c.ch).join('');
  const wordAt = new Array(all.length);
  {
    const startOf = [];
    for (let k = 0, offset = 0; k < all.length; offset += all[k].ch.length, k++) startOf.push(offset);
    let k = 0;
    let n = 0;
    for (const piece of segmenter.segment(whole)) {
      while (k < all.length && startOf[k] < piece.index + piece.segment.length) wordAt[k++] = n;
      n += 1;
    }
  }
  const text = whole.replace(/[\s\u200b]+/gu, ' ').trim();
  let reported = false;
  for (let k = 0, previous = -1; k < all.length && !reported; k++) {
    if (all[k].line === undefined) continue;
    if (previous >= 0 && all[k].line !== all[previous].line) {
      const between = all.slice(previous, k + 1).map((c) => c.ch);
      const fine = between.some((ch) => opportunity.test(ch)) || breaksAfter.test(all[previous].ch) ||
                   wordAt[previous] !== wordAt[k] || breaksBeside.test(all[previous].ch) || breaksBeside.test(all[k].ch);
      if (!fine) {
        // The word's first character, and whether it begins a line.
        let start = previous;
        while (start > 0 && wordAt[start - 1] === wordAt[k]) start -= 1;
        let before = start - 1;
        while (before >= 0 && all[before].line === undefined) before -= 1;
        if (before >= 0 && all[before].line === all[start].line) {
          let end = k;
          while (end < all.length && wordAt[end] === wordAt[k]) end += 1;
          const word = all.slice(start, end).map((c) => c.ch).join('');
          problems.push({kind: 'broken inside a word', text: word.slice(0, 60), in: text.slice(0, 60)});
          reported = true;
        }
      }
    }
    previous = k;
  }
  if (line >= 2 && !all.some((c) => c.forced || c.ch === '\n')) {
    const widths = new Map();
    for (const c of all) {
      if (c.line === undefined) continue;
      const [left, right] = widths.get(c.line) || [Infinity, -Infinity];
      widths.set(c.line, [Math.min(left, c.rect.left), Math.max(right, c.rect.right)]);
    }
    const widest = Math.max(...[...widths.values()].map(([left, right]) => right - left));
    const size = parseFloat(getComputedStyle(block).fontSize);
    if (widest < kNarrowestLines * size) problems.push({kind: 'squeezed', text: text.slice(0, 60), lines: line + 1, width: Math.round(widest)});
  }
}

// Every visible button and badge: its text against what is painted behind it.
const controls = [...document.querySelectorAll('button, [role="button"], a.button, .badge, [role="tab"]')].filter(shown);
for (const el of controls) {
  const text = textOf(el).trim();
  if (text === '') continue;
  const style = getComputedStyle(el);
  const background = painted(el, null);
  const foreground = painted(el, rgba(style.color));
  const disabled = el.disabled === true || el.getAttribute('aria-disabled') === 'true';
  const needed = disabled ? 3 : 4.5;
  const measured = ratio(foreground, background);
  if (measured < needed) problems.push({kind: disabled ? 'disabled contrast' : 'contrast', text: label(el), ratio: Math.round(measured * 100) / 100});
}
)JS") + std::string(text_contrast_check()) +
                                 std::string(scroll_bar_in_sight_check()) + R"JS(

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

// No box scrolls sideways, the page itself included: a page or dialog is read top to bottom. A
// table or a block of code wider than its column may scroll in a box of its own, with a scroll bar
// the user sees (one that takes its own room below the box, not one drawn only while scrolling) in
// a box no taller than the view it is read in.
const page = document.scrollingElement;
if (page.scrollWidth > page.clientWidth + 1) problems.push({kind: 'sideways scroll', text: 'the page', scrollWidth: page.scrollWidth, clientWidth: page.clientWidth});
const scrollers = new Set();
for (const selector of ['body', ...(options.noSidewaysScroll || [])]) {
  for (const el of [...document.querySelectorAll(selector)].filter(shown)) {
    for (const inner of [el, ...el.querySelectorAll('*')]) scrollers.add(inner);
  }
}
const holdsWideContent = (el) => el.matches('pre') || !!el.querySelector(':scope > table, :scope > pre');
const scrollBarShown = (el) => {
  const style = getComputedStyle(el);
  return el.offsetHeight - el.clientHeight - parseFloat(style.borderTopWidth) - parseFloat(style.borderBottomWidth) >= 4;
};
for (const inner of scrollers) {
  if (inner.scrollWidth > inner.clientWidth + 1 && /auto|scroll/.test(getComputedStyle(inner).overflowX) && shown(inner)) {
    const found = {text: label(inner), scrollWidth: inner.scrollWidth, clientWidth: inner.clientWidth};
    if (!holdsWideContent(inner)) problems.push({kind: 'sideways scroll', ...found});
    else if (!scrollBarShown(inner)) problems.push({kind: 'sideways scroll without a scroll bar', ...found});
    else if (scrollBarOutOfSight(inner)) problems.push({kind: 'scroll bar out of sight', ...found, height: inner.offsetHeight});
  }
}

// Every control lies across the window's width: none is reached only by a sideways scroll.
for (const el of [...document.querySelectorAll('button, a[href], input, select, textarea, [role="tab"]')].filter(shown)) {
  const r = el.getBoundingClientRect();
  if (r.width > 0 && (r.left < -1 || r.right > innerWidth + 1)) problems.push({kind: 'control out of view', text: label(el), left: Math.round(r.left), right: Math.round(r.right)});
}

// A layer that floats over the page (a notice, a menu) lies inside the window: nothing scrolls to
// what runs past its sides.
for (const el of document.querySelectorAll('body *')) {
  if (getComputedStyle(el).position !== 'fixed' || !shown(el) || textOf(el).trim() === '') continue;
  const r = el.getBoundingClientRect();
  if (r.width > 0 && (r.left < -1 || r.right > innerWidth + 1)) problems.push({kind: 'out of the window', text: label(el), left: Math.round(r.left), right: Math.round(r.right)});
}

// A field's placeholder fits the field: a hint cut off tells the user half of what to type.
for (const el of [...document.querySelectorAll('input[placeholder]')].filter(shown)) {
  if (el.value !== '' || el.placeholder.trim() === '') continue;
  const style = getComputedStyle(el);
  ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const needed = ctx.measureText(el.placeholder).width;
  if (needed > room + 1) problems.push({kind: 'placeholder cut', text: el.placeholder.slice(0, 60), width: Math.round(needed), room: Math.round(room)});
}

// A text whose box cuts it, across or down (a line clamp, a box of fixed height): where the box
// clips, an ellipsis says so and a title or the accessible name shows it whole (the text itself
// stays in the page for assistive technology); a button, badge or cell never lets its text run past
// its border. A tooltip is a layer over what lies below its control: its text is its own box's, not
// the cell's it is shown from.
const textBelow = (el) => {
  const box = el.getBoundingClientRect();
  const bottom = box.top + el.clientTop + el.clientHeight;
  const top = box.top + el.clientTop;
  const inner = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = inner.nextNode(); node; node = inner.nextNode()) {
    if (!/\S/.test(node.data) || !node.parentElement || !shown(node.parentElement)) continue;
    if (!el.closest('[role=tooltip]') && node.parentElement.closest('[role=tooltip]')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    if ([...range.getClientRects()].some((r) => r.width > 0 && (r.bottom > bottom + 1 || r.top < top - 1))) return true;
  }
  return false;
};
for (const el of document.querySelectorAll('body *')) {
  if (el.closest('.sr-only, svg') || el.clientWidth === 0 || el.clientHeight === 0) continue;
  const wide = el.scrollWidth > el.clientWidth + 1;
  const tall = el.scrollHeight > el.clientHeight + 1;
  if ((!wide && !tall) || !shown(el)) continue;
  const style = getComputedStyle(el);
  const text = textOf(el).trim();
  if (text === '') continue;
  if (wide && !/auto|scroll/.test(style.overflowX)) {
    if (style.overflowX === 'visible') {
      if (el.matches('button, a.button, .badge, td, th, [role="tab"]')) problems.push({kind: 'text out of its box', text: label(el), scrollWidth: el.scrollWidth, clientWidth: el.clientWidth});
    } else if (style.textOverflow !== 'ellipsis') {
      problems.push({kind: 'cut without an ellipsis', text: text.slice(0, 60)});
    } else if (!shownWhole(el, text)) {
      problems.push({kind: 'cut without its whole text', text: text.slice(0, 60)});
    }
  }
  if (tall && !/auto|scroll/.test(style.overflowY) && textBelow(el)) {
    const clamped = style.webkitLineClamp && style.webkitLineClamp !== 'none';
    if (style.overflowY === 'visible') {
      if (el.matches('button, a.button, .badge, td, th, [role="tab"]')) problems.push({kind: 'text out of its box', text: label(el), scrollHeight: el.scrollHeight, clientHeight: el.clientHeight});
    } else if (!clamped) {
      problems.push({kind: 'cut in height', text: text.slice(0, 60), scrollHeight: el.scrollHeight, clientHeight: el.clientHeight});
    } else if (!shownWhole(el, text.replace(/\s+/g, ' '))) {
      problems.push({kind: 'cut in height without its whole text', text: text.slice(0, 60)});
    }
  }
}

// Nothing in a card, a dialog or a sidebar runs out of it sideways (what a box inside it scrolls or
// clips, and what floats over the page, is that box's concern), and no two cards lie over each
// other.
const positioned = (style) => style.position === 'absolute' || style.position === 'fixed';
for (const box of [...document.querySelectorAll('.card, [role="dialog"], .sidebar, .agent-sidebar')].filter(shown)) {
  const outer = box.getBoundingClientRect();
  const within = new Map([[box, true]]);
  // Whether what `el` holds is laid out in the box's own flow.
  const inFlow = (el) => {
    if (within.has(el)) return within.get(el);
    const style = getComputedStyle(el);
    const result = style.overflowX === 'visible' && !positioned(style) && inFlow(el.parentElement);
    within.set(el, result);
    return result;
  };
  let first = null;
  let count = 0;
  for (const el of box.querySelectorAll('*')) {
    if (!inFlow(el.parentElement) || positioned(getComputedStyle(el)) || el.closest('.sr-only') || !shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || (r.right <= outer.right + 1 && r.left >= outer.left - 1)) continue;
    count += 1;
    first = first || [el, r];
  }
  if (first) problems.push({kind: 'out of its box', text: label(first[0]), box: label(box), right: Math.round(first[1].right), boxRight: Math.round(outer.right), count});
}
const cards = [...document.querySelectorAll('.card')].filter(shown);
for (let i = 0; i < cards.length; i++) {
  for (let j = i + 1; j < cards.length; j++) {
    if (cards[i].contains(cards[j]) || cards[j].contains(cards[i])) continue;
    const [a, b] = [cards[i].getBoundingClientRect(), cards[j].getBoundingClientRect()];
    const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    if (across > 1 && down > 1) problems.push({kind: 'cards overlap', text: label(cards[i]) + ' | ' + label(cards[j])});
  }
}

// Every line of text is the topmost thing at both its ends, unless a layer that floats over the
// page (a sticky or fixed box: the guide's buttons, a notice) lies there, or a box that clips it
// hides that end. A line below the fold, or scrolled out of its box, is scrolled into view first, as
// the user would; the scroll positions are put back after. With a dialog open, only the dialog's
// own text is seen.
const layerOf = (el) => {
  for (let e = el; e; e = e.parentElement) {
    const position = getComputedStyle(e).position;
    if (position === 'sticky' || position === 'fixed') return e;
  }
  return null;
};
const dialogs = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')].filter(shown);
const seen = dialogs.length ? dialogs[dialogs.length - 1] : document.body;
// The boxes that clip what `el` holds: `el` itself (a text cut with an ellipsis ends at its own
// box) and every box around it.
const clips = (el) => {
  const out = [];
  for (let e = el; e && e !== document.body; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (style.overflowX !== 'visible' || style.overflowY !== 'visible') out.push(e.getBoundingClientRect());
  }
  return out;
};
const inWindow = (x, y) => x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
const outside = (boxes, x, y) => boxes.some((v) => x < v.left || x > v.right || y < v.top || y > v.bottom);
// The boxes that scroll (the page itself among them), with their positions before any scroll.
for (const el of [document.scrollingElement, ...document.querySelectorAll('body *')]) {
  if (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1) scrolled.set(el, [el.scrollTop, el.scrollLeft]);
}
const coveredReported = new Set();
for (const node of texts) {
  const parent = node.parentElement;
  if (!seen.contains(parent) || parent.closest('.notices') || coveredReported.has(parent)) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = () => [...range.getClientRects()].filter((r) => r.width > 4 && r.height > 0);
  if (lines().length === 0) continue;
  const ends = (r) => [[r.left + 2, r.top + r.height / 2], [r.right - 2, r.top + r.height / 2]];
  const unseen = (r) => ends(r).some(([x, y]) => !inWindow(x, y) || outside(clips(parent), x, y));
  if (lines().some(unseen)) parent.scrollIntoView({block: 'center', inline: 'nearest'});
  const visible = clips(parent);
  const layer = layerOf(parent);
  for (const r of lines()) {
    for (const [x, y] of ends(r)) {
      if (!inWindow(x, y) || outside(visible, x, y)) continue;
      const hit = document.elementFromPoint(x, y);
      if (!hit || hit === parent || parent.contains(hit) || hit.contains(parent)) continue;
      const over = layerOf(hit);
      if (over && over !== layer) continue;
      if (!coveredReported.has(parent)) problems.push({kind: 'text covered', text: node.data.trim().slice(0, 60), by: label(hit)});
      coveredReported.add(parent);
    }
  }
}
} catch (error) {
  // A fault of the audit itself fails the look with its message, never passes it.
  problems.push({kind: 'script error', text: String(error && error.stack ? error.message + '\n' + error.stack : error)});
} finally {
  restoreScrolls();
}
return problems;
)JS";

// These are sizes of the page's viewport, since set_window_size waits for innerWidth and
// innerHeight to equal them. The two lie on either side of the 1100 pixels at which the sidebar
// changes its behaviour: 1024 is below it and 1440 above, and moving both to one side would leave
// the other layout unvisited. Each entry multiplies the work: two sizes by two languages by two
// themes make eight looks, and a third size would make twelve.
constexpr std::array<std::pair<int, int>, 2> kSizes = {{{1024, 680}, {1440, 920}}};
// The elements are plain char pointers. The loop over them copies each into a std::string, so that
// the later test against "en" compares letters; between two pointers it would compare addresses.
// That test also ties this list to the check for foreign words: with "en" renamed or taken out
// here, the check would no longer run, and no failure would tell of it.
constexpr std::array kLocales = {"en", "zh-CN"};
// The theme is the innermost step of the walk, so the caller's readiness check is not asked again
// between light and dark. The last entry stays on when the walk moves to the next language or
// size: every language switch but the first happens in the dark theme, and a finished walk leaves
// the session in it.
constexpr std::array kThemes = {"light", "dark"};

// True once the sidebar is open (the guide has none). Below 1100 pixels it stays open only as the
// user's kept choice.
bool sidebar_open(DesktopSession& session) {
  // A page without a sidebar passes at once, by the first half of the condition. The double
  // negation turns the element found into a plain true; without it the script would hand back the
  // element itself, which does not equal the true that is waited for. This only watches for the
  // open state and never brings it about, so below 1100 pixels the session has to come with the
  // sidebar already kept open.
  return session.wait_until("return !document.querySelector('.sidebar') || !!document.querySelector('.sidebar.is-open')",
                            true, kPageWait);
}

}  // namespace

// Measures the page as it stands, in whatever size, language and theme the session has, and
// returns one flat JSON array in which an empty array means that nothing was found. It records no
// test failure itself: the caller has to compare the result. The problems the script lists carry a
// kind and a text, mostly with the numbers measured, so the array printed by a failed comparison
// says what is wrong and where.
json audit_page(DesktopSession& session, const AuditOptions& options) {
  // The two keys must be spelled as the script reads them. It falls back to an empty list for a
  // key it does not find, so a misspelt "inView" would skip the check of the named buttons without
  // a word. An empty list of selectors is fine for both: no button is then checked for being in
  // view, and the search for sideways scrolling still covers the body and everything in it,
  // because the script puts 'body' ahead of the caller's selectors.
  const json args = {{"inView", options.in_view}, {"noSidewaysScroll", options.no_sideways_scroll}};
  // The script takes its options from arguments[0], hence the array of one element around the
  // object. It checks the buttons in view before it scrolls anything, and puts the scroll
  // positions back at its end, so the value reading that follows meets the page where it was. Two
  // of its limits in numbers: a text on three lines in a 16 pixel font, with no forced break, is
  // squeezed when its widest line is under 6 * 16 = 96 pixels; a button whose text measures a
  // contrast of 4 is reported when enabled (4.5 needed) but not when disabled (3 needed).
  json problems = check_in_page(session, kAuditScript, json::array({args}));
  // The problems are added one by one to keep the list flat. Pushing the second list as a whole
  // would nest it: two empty lists would give [[]], which is not equal to the empty array the
  // caller expects, and a page without problems would fail. push_back also needs the script's
  // result to be an array (or null, which it turns into one) and throws on any other type.
  for (const json& problem : value_reading_problems(session, options.values)) problems.push_back(problem);
  return problems;
}

// Returns true only when the page itself reports the new size, so a caller may measure the layout
// straight after it. On false the window may have any size, the old one or one in between, and a
// measurement taken then would belong to no known look.
bool set_window_size(DesktopSession& session, int width, int height) {
  // Only the width and height are sent, so no new position is asked for. The rectangle set here is
  // that of the whole window, while the wait below reads the viewport inside it: the two agree
  // only where the window has no frame or bar that takes room.
  session.post("/window/rect", {{"width", width}, {"height", height}});
  // The match is exact and in this order, width first. For a request of 1024 by 680, a page that
  // reports [1024, 640] because something takes 40 pixels of the height does not match, and the
  // resize then counts as not completed. The answer to the request alone would not do, since the
  // page can still have its old layout when it comes.
  return session.wait_until("return [window.innerWidth, window.innerHeight]", json::array({width, height}), kPageWait);
}

// Returns true when every look was reached, not when every look was free of problems: those are
// recorded as test failures on the way, and the walk goes on past them. It returns false at the
// first step that does not complete, with the looks after it left out. Nothing is put back in
// either case. A finished walk leaves the session at 1440 by 920, in zh-CN and the dark theme, and
// one cut short leaves it where it stopped, so a test that goes on with the session must set what
// it needs.
bool audit_in_every_look(DesktopSession& session, const std::string& name,
                         const std::function<bool(const std::string& locale)>& ready, const AuditOptions& options) {
  // A step that could not be taken says which look it was on and leaves a picture of it.
  const auto stuck = [&](const std::string& step, const std::string& look) {
    // The suffix keeps this picture apart from the regular one of the same look. It is taken
    // before the walk returns, while the page still shows the state in which the step hung.
    session.screenshot(look + "-stuck");
    // ADD_FAILURE records the failure and lets the function run on to its return. The fatal ASSERT
    // macros are no choice here, as they return without a value and this lambda returns a bool.
    // That false is passed straight on by each caller, which ends the walk with a single line.
    ADD_FAILURE() << step << " did not complete for " << look;
    return false;
  };
  // The nesting decides how often each step runs: two resizes, four language switches, four calls
  // of the caller's readiness check and eight theme switches. Moving a step to another level
  // changes what has settled by the time the next one runs.
  for (const auto& [width, height] : kSizes) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The size comes first because whether the sidebar is open can depend on the width. No
    // language or theme has been chosen for this size yet, so a failure here is named by the page
    // and the size alone, such as "guide-1024x680" for the name "guide".
    if (!set_window_size(session, width, height)) return stuck("resizing the window", name + "-" + size);
    // This is asked after each resize, since crossing 1100 pixels can change the sidebar's state.
    // Measuring while it is still closed would give the content more width than the look is meant
    // to have, and a squeezed text could go unnoticed.
    if (!sidebar_open(session)) return stuck("finding the sidebar open", name + "-" + size);
    for (const std::string locale : kLocales) {
      // At the second size this switches back from zh-CN to en, so the switch must work in both
      // directions. A failure is named without a theme, because the one on the page at this point
      // is left over from the look before.
      if (!set_language(session, locale)) return stuck("switching the language", name + "-" + locale + "-" + size);
      // The caller knows what its view shows in each language and answers here whether it is
      // there. The check runs four times, once for each size and language, and mostly while the
      // dark theme is still on, so it must bear being repeated and must not rest on the theme. An
      // empty function throws std::bad_function_call at this call. Without the wait, the audit
      // could measure a view that is still loading or still holds the previous language's text.
      if (!ready(locale)) return stuck("waiting for the view", name + "-" + locale + "-" + size);
      for (const std::string theme : kThemes) {
        // One string names the picture and labels both expectations below, so a failure leads to
        // its picture. For the name "guide" the first look is "guide-en-light-1024x680" and the
        // last "guide-zh-CN-dark-1440x920". Two walks in one run need different names if their
        // pictures are to be told apart.
        const std::string look = name + "-" + locale + "-" + theme + "-" + size;
        // The theme has to be on before the picture and the audit, since the contrast is worked
        // out from the colours computed at that moment. A problem found in only one of the two
        // themes is therefore most likely one of colour, as the size and the text are the same in
        // both.
        if (!set_theme(session, theme)) return stuck("switching the theme", look);
        // The page is measured once it has come to rest, as the picture shows it.
        session.screenshot(look);
        // The same options serve all eight looks, so the selectors in them have to hold in each.
        // One that names a button by its English label would be reported as missing in zh-CN if
        // that label is translated, and one for a button that is shown only in the wide layout
        // would be reported at 1024.
        const json problems = audit_page(session, options);
        // EXPECT_EQ does not end the function, so one run gathers the problems of all the looks.
        // Both sides are printed on a failure, and with an empty array on one side the other is
        // the full list of problems.
        EXPECT_EQ(problems, json::array()) << look;
        // Only the English look is searched for foreign words. The caller's given values are used
        // here alone and play no part in audit_page, so a change to them cannot affect the layout
        // checks.
        if (locale == "en") EXPECT_EQ(foreign_words(session, options.given_values), json::array()) << look;
      }
    }
  }
  // Reached only when no step got stuck. A caller that needs to know whether the looks were free
  // of problems has to ask the test for its failures, as this result does not tell.
  return true;
}

}  // namespace vlm::e2e
