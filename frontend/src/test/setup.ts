import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Views are loaded on first use; on a busy machine the first import of a page takes a while.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());

// jsdom lays nothing out. The windowed lists read the height of the box they scroll in and of each
// row they draw: the page is given a window's height and a drawn row a line's, so that a long list
// draws only its first rows here as it does in the window.
const WINDOW_HEIGHT = 900;
const ROW_HEIGHT = 30;
Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
  configurable: true,
  get(this: HTMLElement) {
    return this.hasAttribute("data-index") ? ROW_HEIGHT : 0;
  },
});
Object.defineProperty(Element.prototype, "clientHeight", {
  configurable: true,
  get(this: Element) {
    return this === this.ownerDocument.documentElement ? WINDOW_HEIGHT : 0;
  },
});
