/*
 * Measures in the page whether values from outside read as they are written. The script first goes
 * over the whole page for bidirectional controls, then finds the innermost boxes of the named
 * values, looks for line breaks in those and in the page's usual value elements, and last compares
 * where the letters of each named value stand. The boxes found in the second step feed both later
 * ones. Problems from all steps gather in one list, which value_reading_problems returns.
 */
#include "value_reading.hpp"

#include <nlohmann/json.hpp>

#include "page_helpers.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

// Take "photo<U+202E>gpj.exe" with the override obeyed: "g" is drawn far right and "p" left of it,
// so the step from "g" to "p" goes backwards and is reported at "gp". Half a pixel of slack
// absorbs rounding. A new line starts when a character's top lies below the middle of the one
// before, so wrapping is no fault. In a value with right-to-left script, any character other than
// a left-to-right letter or digit ends the run. BREAK, RTL and LETTER must stay without the g
// flag, for test() would then resume after its last match.
const std::string kValueReadingScript = R"JS(
const values = arguments[0] || [];
const problems = [];
try {
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;
const BREAK = /[\n\r\u000b\u000c\u0085\u2028\u2029]/u;
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/gu;
const RTL = /[\p{sc=Hebrew}\p{sc=Arabic}\p{sc=Syriac}\p{sc=Thaana}\p{sc=Nko}]/u;
const LETTER = /[\p{L}\p{N}]/u;
const code = (ch) => 'U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
// A text with its hidden characters written out, readable in the report.
const written = (text) => text.replace(HIDDEN, (ch) => '<' + code(ch) + '>').slice(0, 120);
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('.sr-only');
const markOf = (node) => node.parentElement && node.parentElement.closest('.value-mark');
const skipped = (el) => !!el.closest('script, style, textarea, option, select, .sr-only');

// No bidirectional control in the page's text outside a stand-in: none of the page's own texts
// holds one, so each comes from a value and would reorder what the user reads.
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!parent || skipped(parent) || markOf(node) || !shown(parent)) continue;
  const found = node.data.match(BIDI);
  if (found) problems.push({kind: 'bidirectional control not marked', text: written(node.data), character: code(found[0])});
}

// The boxes of the values the caller named: the innermost shown elements whose text holds the
// value whole.
const boxesOf = (value) => {
  const holding = [...document.body.querySelectorAll('*')].filter((el) => !skipped(el) && el.textContent.includes(value) && shown(el));
  return holding.filter((el) => ![...el.children].some((child) => child.textContent.includes(value) && shown(child)));
};
const tagged = new Map();
for (const value of values) {
  const boxes = boxesOf(value);
  if (boxes.length === 0) problems.push({kind: 'value not shown', text: written(value)});
  for (const box of boxes) tagged.set(box, value);
}

// No line break in a value's box outside a stand-in: a name with one would read as two.
const valueBoxes = new Set([...document.querySelectorAll('bdi, .value-text, .file-name-text, .mono')].filter((el) => !el.closest('pre')));
for (const box of tagged.keys()) if (!box.closest('pre')) valueBoxes.add(box);
for (const box of valueBoxes) {
  if (!shown(box) || skipped(box) || [...valueBoxes].some((outer) => outer !== box && outer.contains(box))) continue;
  const inner = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = inner.nextNode(); node; node = inner.nextNode()) {
    if (markOf(node) || !BREAK.test(node.data)) continue;
    problems.push({kind: 'line break not marked', text: written(box.textContent)});
    break;
  }
}

// Each named value reads as its real text: its characters, each with its place on the page (a
// stand-in as one, in the place of its character), read in the order they are written, lie left to
// right on each line. Letters and digits are compared; where the value holds right-to-left script,
// only within each unbroken run of left-to-right ones, which no direction of a paragraph reorders.
const charactersOf = (box) => {
  const out = [];
  const inner = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = inner.nextNode(); node; node = inner.nextNode()) {
    const mark = markOf(node);
    if (mark) {
      if (out.length === 0 || out[out.length - 1].mark !== mark) out.push({ch: '[' + (mark.dataset.mark || '?') + ']', mark, rect: mark.getBoundingClientRect(), kind: 'mark'});
      continue;
    }
    for (let i = 0; i < node.data.length;) {
      const ch = String.fromCodePoint(node.data.codePointAt(i));
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + ch.length);
      const rect = [...range.getClientRects()].find((r) => r.width > 0 && r.height > 0) || null;
      out.push({ch, rect, kind: RTL.test(ch) ? 'rtl' : LETTER.test(ch) ? 'ltr' : 'neutral'});
      i += ch.length;
    }
  }
  return out;
};
for (const [box, value] of tagged) {
  const all = charactersOf(box);
  const rightToLeft = [...value].some((ch) => RTL.test(ch));
  let line = -1;
  let last = null;
  for (const c of all) {
    if (!c.rect) continue;
    if (!last || c.rect.top > last.rect.top + last.rect.height / 2) line += 1;
    c.line = line;
    last = c;
  }
  let previous = null;
  let misread = null;
  for (const c of all) {
    if (c.kind === 'rtl' || (rightToLeft && c.kind !== 'ltr')) previous = null;
    if (c.kind !== 'ltr' || !c.rect) continue;
    if (previous && previous.line === c.line && c.rect.left < previous.rect.left - 0.5) {
      misread = misread || previous.ch + c.ch;
    }
    previous = c;
  }
  if (misread) {
    const visual = all.filter((c) => c.rect).sort((a, b) => a.line - b.line || a.rect.left - b.rect.left).map((c) => c.ch).join('');
    problems.push({kind: 'value reads reordered', text: written(value), reads: written(visual), at: misread});
  }
}
} catch (error) {
  problems.push({kind: 'script error', text: String(error && error.stack ? error.message + '\n' + error.stack : error)});
}
return problems;
)JS";

}  // namespace

json value_reading_problems(DesktopSession& session, const std::vector<std::string>& values) {
  return check_in_page(session, kValueReadingScript, json::array({values}));
}

}  // namespace vlm::e2e
