import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Views are loaded on first use; on a busy machine the first import of a page takes a while.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  // A test that scrolled the page leaves the next one at its top.
  if (typeof document !== "undefined") document.documentElement.scrollTop = 0;
});

// jsdom lays nothing out. The windowed lists read the height of the box they scroll in and of each
// row they draw: the page is given a window's height and a drawn row a line's, so that a long list
// draws only its first rows here as it does in the window.
const WINDOW_HEIGHT = 900;
const ROW_HEIGHT = 30;
// A row that holds a list of its own (an open group) is as tall as its line and that list's rows
// and spacers.
function heightWithin(element: Element): number {
  let height = 0;
  for (const child of Array.from(element.children)) {
    if (child.hasAttribute("data-index")) height += ROW_HEIGHT + heightWithin(child);
    else if (child instanceof HTMLElement && child.style.height.endsWith("px")) height += parseFloat(child.style.height);
    else height += heightWithin(child);
  }
  return height;
}
// A test file that runs in node's own environment (the lint's) has no DOM to lay out.
if (typeof HTMLElement !== "undefined") {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.hasAttribute("data-index") ? ROW_HEIGHT + heightWithin(this) : 0;
    },
  });
  Object.defineProperty(Element.prototype, "clientHeight", {
    configurable: true,
    get(this: Element) {
      return this === this.ownerDocument.documentElement ? WINDOW_HEIGHT : 0;
    },
  });
  // Nor does it scroll: a scroll sets the box's offset and tells its listeners, as the window does,
  // and the page runs on below the window, so that no scroll is cut short for want of a layout.
  Object.defineProperty(Element.prototype, "scrollHeight", {
    configurable: true,
    get(this: Element) {
      return this === this.ownerDocument.documentElement ? Number.MAX_SAFE_INTEGER : 0;
    },
  });
  Element.prototype.scrollTo = function (this: Element, options?: ScrollToOptions | number, y?: number) {
    const top = typeof options === "number" ? y : options?.top;
    if (top !== undefined) this.scrollTop = top;
    this.dispatchEvent(new Event("scroll"));
  } as Element["scrollTo"];
  Element.prototype.scrollIntoView = function () {};
  // The page scrolls as a box in the window does: what is in it moves up by its scroll.
  const rectOf = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    const rect = rectOf.call(this);
    const page = this.ownerDocument.documentElement;
    return this === page ? rect : new DOMRect(rect.x, rect.y - page.scrollTop, rect.width, rect.height);
  };
}
