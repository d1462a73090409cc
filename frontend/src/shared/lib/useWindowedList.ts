// Draws only the rows of a long list that lie in view, plus a margin: the list keeps its place in
// the page and scrolls with the box around it (the page's main area, a sidebar), and the rows
// outside the window are stood in for by two spacers of their height. Rows are measured as they
// are drawn, so a row that wraps over lines keeps its height.
import { useVirtualizer, type VirtualItem } from "@tanstack/react-virtual";
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";

export interface WindowedList<E extends HTMLElement> {
  // Give the list element (the table body, the tree): its place in the scroll box is measured.
  listRef: (element: E | null) => void;
  items: VirtualItem[];
  // The height the rows above and below the drawn ones would take.
  before: number;
  after: number;
  // Give each drawn row's element: it is measured (it carries `data-index`).
  measure: (element: Element | null) => void;
  scrollToIndex: (index: number) => void;
  // Scrolls the list to the row of `key` and, once that row is drawn, gives its element to
  // `onDrawn` (to focus or mark it); false when no row has that key. A row far out of the window
  // is not in the page until then, so it cannot be looked up there.
  scrollToKey: (key: string | number, onDrawn?: (element: HTMLElement) => void) => boolean;
  // The React key to draw `item` under. A list made with `recycle` draws its rows under their
  // places in the window, so that a scroll changes what the drawn elements show and never makes,
  // moves or removes one (bar the window's last rows, as it grows or shrinks). A row drawn and
  // taken out again leaves its elements for the engine's garbage collector, which keeps them,
  // with what laying them out made, until it next collects the whole heap: scrolling through a
  // folder of 10,000 files left about 130 MB behind each time. Only for rows that keep no state
  // of their own and give their element through `useRecycledRowRef`.
  keyOf: (item: VirtualItem) => Key;
}

type Key = VirtualItem["key"];

// The key of a row that is its place in the list. A list's `getItemKey` must keep its identity from
// one drawing to the next while the data stays: a new one has the list work out every row's place
// again (an object for each row) on every frame of a scroll.
export const byIndex = (index: number): number => index;

// The nearest box around `element` that scrolls down, else the page.
function scrollBox(element: HTMLElement | null): HTMLElement | null {
  for (let at = element?.parentElement ?? null; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

// Where the list begins inside its scroll box's content.
function offsetIn(list: HTMLElement, box: HTMLElement): number {
  return list.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
}

// The ref of a row in a list made with `recycle`: its element is measured again each time it comes
// to show another row.
export function useRecycledRowRef(measure: (element: Element | null) => void, index: number): (element: Element | null) => void {
  // eslint-disable-next-line react-hooks/exhaustive-deps -- a new index makes a new ref, which React gives the element again
  return useCallback((element: Element | null) => measure(element), [measure, index]);
}

export function useWindowedList<E extends HTMLElement>(options: {
  count: number;
  estimateSize: number;
  getItemKey: (index: number) => string | number;
  overscan?: number;
  // The room between two rows (a list laid out with a gap), in pixels.
  gap?: number;
  // Reuse the elements of rows that leave the window for those that come into it (see `keyOf`).
  recycle?: boolean;
  // The rows that match this selector are alike: those not drawn yet are taken to be as tall as the
  // first of them drawn, not `estimateSize` (which the page's text size and fonts make a guess).
  alikeRows?: string;
}): WindowedList<E> {
  // The list may come after its hook (a table shown once its rows are read): its box is found when
  // it is given.
  const [list, setList] = useState<E | null>(null);
  const box = useMemo(() => (list ? scrollBox(list) : null), [list]);
  // Where the list begins is read after each drawing, once the page is laid out (what lies above
  // it may have grown or shrunk meanwhile), never while a render runs: that would lay the page out
  // a second time each frame. A change draws the list once more.
  const [margin, setMargin] = useState(0);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- on every drawing; the guard ends the chain
  useLayoutEffect(() => {
    if (!box || !list) return;
    const at = Math.max(0, Math.round(offsetIn(list, box)));
    if (at !== margin) setMargin(at);
  });
  // A row measured at another height than its estimate moves every row after it, which the list
  // then works out again, and makes the scroll bar jump; with rows alike that happens once.
  const firstHeight = useRef<number | null>(null);
  const virtualizer = useVirtualizer({
    count: options.count,
    getScrollElement: () => box,
    estimateSize: () => firstHeight.current ?? options.estimateSize,
    getItemKey: options.getItemKey,
    overscan: options.overscan ?? 8,
    scrollMargin: margin,
    gap: options.gap ?? 0,
    // Rows follow the scroll in the next frame rather than inside the scroll event.
    useFlushSync: false,
  });
  // A row measured above the view for the first time (its height was only estimated) moves the
  // rows below it; the list's place is corrected by the difference so that what the user looks at
  // stays put. The correction starts from where the list last saw the box scrolled, which lags a
  // frame behind a scroll bar being dragged or a wheel: applied then, it would throw the box back
  // from where the user just put it (a drag to the top would end rows below the top). So a row is
  // corrected for only while the box is where the list last saw it.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, instance) => {
    const seen = instance.scrollOffset ?? 0;
    if (!box || Math.abs(box.scrollTop - seen) >= 1) return false;
    if (!instance.itemSizeCache.has(item.key)) return item.start < seen;
    // Measured before: only a row wholly above the view, and not while scrolling up, where the
    // rows coming into view would each push the list down.
    return item.end <= seen && instance.scrollDirection !== "backward";
  };
  const items = virtualizer.getVirtualItems();
  // The row asked for by scrollToKey, until it is drawn. Asking draws the list once more: a row in
  // view is given at once; else the list scrolls to it once its box is known (a list asked as it
  // first appears has none yet) and the row is given when the scroll draws it.
  const wanted = useRef<{ index: number; onDrawn?: (element: HTMLElement) => void; scrolled: boolean } | null>(null);
  const [, askDrawing] = useState(0);
  // On every drawing, until the row is there.
  useLayoutEffect(() => {
    const want = wanted.current;
    if (!want || !list || !box) return;
    const element = items.some((item) => item.index === want.index) ? list.querySelector<HTMLElement>(`:scope > [data-index="${want.index}"]`) : null;
    if (element) {
      wanted.current = null;
      want.onDrawn?.(element);
    } else if (!want.scrolled) {
      want.scrolled = true;
      virtualizer.scrollToIndex(want.index, { align: "center" });
    }
  });
  const measureElement = virtualizer.measureElement;
  const measure = useCallback(
    (element: Element | null) => {
      const alike = options.alikeRows;
      const learnt = alike && firstHeight.current === null && element instanceof HTMLElement && element.matches(alike) && element.offsetHeight > 0;
      if (learnt) firstHeight.current = element.offsetHeight;
      measureElement(element);
      // The rows not measured yet take the new estimate; those measured keep their heights.
      if (learnt) virtualizer.measure({ keepMeasured: true });
    },
    [measureElement, virtualizer, options.alikeRows],
  );
  const total = virtualizer.getTotalSize();
  // A spacer in a list with a gap takes a gap of its own beside it.
  const gap = options.gap ?? 0;
  const before = items.length > 0 ? Math.max(0, items[0].start - margin - gap) : 0;
  const after = items.length > 0 ? Math.max(0, total - (items[items.length - 1].end - margin) - gap) : 0;
  return {
    listRef: setList,
    items,
    before,
    after,
    measure,
    scrollToIndex: (index) => virtualizer.scrollToIndex(index, { align: "auto" }),
    keyOf: (item) => (options.recycle ? item.index - (items[0]?.index ?? 0) : item.key),
    scrollToKey: (key, onDrawn) => {
      let index = -1;
      for (let i = 0; i < options.count && index < 0; i++) if (options.getItemKey(i) === key) index = i;
      if (index < 0) return false;
      wanted.current = { index, onDrawn, scrolled: false };
      askDrawing((n) => n + 1);
      return true;
    },
  };
}
