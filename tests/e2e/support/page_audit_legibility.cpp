#include "page_audit_legibility.hpp"

namespace vlm::e2e {

std::string_view text_contrast_check() {
  // A text inside a button, badge or tab in the control's own colour is the controls' check's;
  // one in a colour of its own (a muted line under a button's label) is judged here.
  return R"JS(
{
  const controlOf = (el) => el.closest('button, [role="button"], a.button, .badge, [role="tab"]');
  const judged = new Set();
  for (const node of texts) {
    const parent = node.parentElement;
    if (judged.has(parent)) continue;
    judged.add(parent);
    const style = getComputedStyle(parent);
    const control = controlOf(parent);
    if (control && getComputedStyle(control).color === style.color) continue;
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
    const disabled = !!control && (control.disabled === true || control.getAttribute('aria-disabled') === 'true');
    const needed = large || disabled ? 3 : 4.5;
    const measured = ratio(painted(parent, rgba(style.color)), painted(parent, null));
    if (measured < needed) problems.push({kind: 'text contrast', text: node.data.trim().slice(0, 60), ratio: Math.round(measured * 100) / 100, needed});
  }
}
)JS";
}

std::string_view scroll_bar_in_sight_check() {
  return R"JS(
const scrollBarOutOfSight = (box) => {
  let view = innerHeight;
  for (let e = box.parentElement; e && e !== document.body; e = e.parentElement) {
    if (/auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1) {
      view = e.clientHeight;
      break;
    }
  }
  return box.offsetHeight > view + 1;
};
)JS";
}

}  // namespace vlm::e2e
