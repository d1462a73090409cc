/*
 * Looks for Han characters left on a page shown in another language, with a script that runs
 * inside the page. The script makes two passes, one over the text nodes and one over the
 * attributes a user meets, and both hand their finds to the same check. That check drops exempt
 * texts, takes the caller's values out and records what is left over. foreign_words hands the
 * script its values and returns the list it answers.
 */
#include "page_language.hpp"

#include <nlohmann/json.hpp>

#include "page_helpers.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

// Values are taken out in the order given, so a longer name must come before a shorter one it
// contains: with "游戏" first, "游戏库" still leaves "库" and is reported. Each becomes a space, not
// nothing, so the words around it never join up. A text met twice in the same way is listed once,
// with its first place. An error thrown midway becomes one more entry, so a broken run never looks
// like an empty list.
const std::string kForeignWordsScript = R"JS(
const given = arguments[0] || [];
const found = [];
const seen = new Set();
try {
const han = /\p{Script=Han}/u;
const hidden = (el) => {
  for (let e = el; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (style.display === 'none' || style.visibility === 'hidden') return true;
  }
  return false;
};
// A text in a language of its own: inside an element whose language is another than the page's.
const page = document.documentElement.lang;
const ownLanguage = (el) => {
  const marked = el.closest('[lang]');
  return !!marked && marked !== document.documentElement && marked.lang !== page;
};
// Data shown as it was exchanged (a tool's arguments and answer), marked as not to be translated.
const data = (el) => !!el.closest('[translate="no"]');
// Where a text stands, for the report: the dialog, notice or region around it and its own tag.
const where = (el) => {
  const box = el.closest('[role="dialog"], .notices, main, nav, aside, header, section, .sidebar');
  const name = box ? (box.getAttribute('aria-label') || box.getAttribute('class') || box.tagName) : 'page';
  return String(name).trim().slice(0, 40) + ' > ' + el.tagName.toLowerCase();
};
const check = (el, text, how) => {
  if (!text || ownLanguage(el) || data(el)) return;
  let rest = text;
  for (const value of given) if (value) rest = rest.split(value).join(' ');
  if (!han.test(rest)) return;
  const key = how + '\u0000' + text;
  if (seen.has(key)) return;
  seen.add(key);
  found.push({kind: "not in the page's language", text: text.trim().slice(0, 120), where: where(el) + how});
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!parent || ['SCRIPT', 'STYLE', 'NOSCRIPT'].includes(parent.tagName)) continue;
  // A list's choices are shown when the list is; anything else when it is laid out.
  const select = parent.closest('select');
  const holder = select || parent;
  if (hidden(holder) || (!select && holder.getClientRects().length === 0 && !holder.closest('.sr-only'))) continue;
  check(parent, node.data, '');
}
for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder], [alt], [aria-description]')) {
  if (hidden(el)) continue;
  for (const name of ['title', 'aria-label', 'placeholder', 'alt', 'aria-description']) {
    const value = el.getAttribute(name);
    if (value) check(el, value, ' [' + name + ']');
  }
}
if (han.test(document.title)) found.push({kind: "not in the page's language", text: document.title, where: 'title'});
} catch (error) {
  found.push({kind: 'script error', text: String(error && error.stack ? error.message + '\n' + error.stack : error)});
}
return found;
)JS";

}  // namespace

// The list is wrapped in an array of its own, for the script reads it whole as arguments[0]. An
// empty list takes nothing out, so then a game's Chinese name counts too.
json foreign_words(DesktopSession& session, const std::vector<std::string>& given_values) {
  return check_in_page(session, kForeignWordsScript, json::array({given_values}));
}

}  // namespace vlm::e2e
