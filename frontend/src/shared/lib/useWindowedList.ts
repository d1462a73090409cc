// Draws only the rows of a long list that lie in view, plus a margin: the list keeps its place in
// the page and scrolls with the box around it (the page's main area, a sidebar), and the rows
// outside the window are stood in for by two spacers of their height. Rows are measured as they
// are drawn, so a row that wraps over lines keeps its height.
//
// The row that holds the page's focus (or the list's active row, while the list itself is focused)
// stays drawn wherever the window goes: unmounted, it would drop the focus to the page, and the next
// key would act from nowhere. It keeps its own place; the rows between it and the window are stood
// in for by one more spacer (`spaceBefore`).
import { defaultRangeExtractor, useVirtualizer, type Range, type VirtualItem } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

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
  // moves or removes one (bar the window's growth to its widest, and a list grown shorter). A row drawn and
  // taken out again leaves its elements for the engine's garbage collector, which keeps them,
  // with what laying them out made, until it next collects the whole heap: scrolling through a
  // folder of 10,000 files left about 130 MB behind each time. Only for rows that keep no state
  // of their own, in a list that keeps the focus on itself (an element that moves on to show
  // another row would take the focus with it), and that give their element through
  // `useRecycledRowRef`.
  keyOf: (item: VirtualItem) => Key;
  // The height of the rows left out between the drawn row before `item` and it: more than 0 only
  // beside a row kept drawn out of the window (the focused one).
  spaceBefore: (item: VirtualItem) => number;
}

// What can take the focus by Tab, in the page's order.
const TABBABLE = "a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable=true]";
function tabbables(): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (element) =>
      element.tabIndex >= 0 &&
      !(element as HTMLElement & { disabled?: boolean }).disabled &&
      !(element instanceof HTMLInputElement && element.type === "hidden") &&
      !element.closest("[inert]") &&
      (typeof element.checkVisibility !== "function" || element.checkVisibility({ visibilityProperty: true })),
  );
}

// The drawn row of `list` that holds `target` (a row may hold a list of its own).
function rowOf(list: HTMLElement, target: EventTarget | null): HTMLElement | null {
  let at = target instanceof Node ? (target instanceof HTMLElement ? target : target.parentElement) : null;
  for (; at && at !== list; at = at.parentElement) if (at.parentElement === list && at.hasAttribute("data-index")) return at;
  return null;
}

type Key = VirtualItem["key"];

// The key of a row that is its place in the list. A list's `getItemKey` must keep its identity from
// one drawing to the next while the data stays: a new one has the list work out every row's place
// again (an object for each row) on every frame of a scroll.
export const byIndex = (index: number): number => index;

// The place of the row of `key` among `count`, or -1.
function indexOfKey(count: number, getItemKey: (index: number) => string | number, key: string | number): number {
  for (let i = 0; i < count; i++) if (getItemKey(i) === key) return i;
  return -1;
}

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
  // The row the list's own keys act on while the list itself holds the focus (a tree's active
  // descendant): kept drawn then, as a focused row is.
  activeKey?: string | number | null;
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
  // The row that holds the focus, by its key (the rows before it may come and go), or the list
  // itself. Focus that leaves the list lets the row go, once it has landed elsewhere: a window that
  // loses the focus to another program keeps its focused element, and so the row.
  const [focus, setFocus] = useState<{ key: string | number } | "list" | null>(null);
  const countRef = useRef(options.count);
  const keyRef = useRef(options.getItemKey);
  countRef.current = options.count;
  keyRef.current = options.getItemKey;
  useEffect(() => {
    if (!list) return;
    let pending = 0;
    const onIn = (event: FocusEvent) => {
      window.clearTimeout(pending);
      if (event.target === list) return setFocus("list");
      const row = rowOf(list, event.target);
      const index = row ? Number(row.dataset.index) : NaN;
      if (!Number.isInteger(index) || index < 0 || index >= countRef.current) return;
      // A move of the focus inside the same row draws nothing again.
      const key = keyRef.current(index);
      setFocus((current) => (current !== null && current !== "list" && current.key === key ? current : { key }));
    };
    const onOut = () => {
      window.clearTimeout(pending);
      pending = window.setTimeout(() => {
        if (!list.contains(document.activeElement)) setFocus(null);
      });
    };
    list.addEventListener("focusin", onIn);
    list.addEventListener("focusout", onOut);
    return () => {
      window.clearTimeout(pending);
      list.removeEventListener("focusin", onIn);
      list.removeEventListener("focusout", onOut);
    };
  }, [list]);
  const keptKey = focus === "list" ? (options.activeKey ?? null) : (focus?.key ?? null);
  // Found where it was last, else looked for; a key no longer in the data keeps nothing.
  const keptAt = useRef(-1);
  let kept = -1;
  if (keptKey !== null) {
    const last = keptAt.current;
    if (last >= 0 && last < options.count && options.getItemKey(last) === keptKey) kept = last;
    else kept = indexOfKey(options.count, options.getItemKey, keptKey);
  }
  keptAt.current = kept;
  // A focused row whose item went from the data took the focus with it.
  useLayoutEffect(() => {
    if (focus !== null && focus !== "list" && kept < 0) setFocus(null);
  }, [focus, kept]);
  // The rows the window draws of itself, without the kept one.
  const drawn = useRef({ from: 0, to: -1 });
  // A list that reuses its rows draws as many as it ever drew at once (while it has that many): the
  // rows in view are one more or one fewer from frame to frame, and a row taken out and drawn
  // again is a new element each time.
  const widest = useRef(0);
  const recycle = options.recycle ?? false;
  const rangeExtractor = useCallback(
    (range: Range) => {
      let indexes = defaultRangeExtractor(range);
      if (recycle && indexes.length > 0) {
        widest.current = Math.max(widest.current, indexes.length);
        const span = Math.min(range.count, widest.current);
        if (span > indexes.length) {
          const from = Math.max(0, Math.min(indexes[0], range.count - span));
          indexes = Array.from({ length: span }, (_, i) => from + i);
        }
      }
      drawn.current = indexes.length > 0 ? { from: indexes[0], to: indexes[indexes.length - 1] } : { from: 0, to: -1 };
      if (kept < 0 || kept >= range.count || (kept >= drawn.current.from && kept <= drawn.current.to)) return indexes;
      return kept < drawn.current.from ? [kept, ...indexes] : [...indexes, kept];
    },
    [kept, recycle],
  );
  const virtualizer = useVirtualizer({
    rangeExtractor,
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
  // A recycled row's element shows another row on most frames of a scroll. The list's own measuring
  // would stop and start watching its size each time and be told its size again on the next frame,
  // for every row of every frame, and would remember a height for every row ever drawn (each entry
  // of every folder opened, for as long as the tree is shown). Each element is watched once instead,
  // until it leaves the page, and a row is remembered only where it is not as tall as the rows not
  // drawn are taken to be.
  const virtualizerRef = useRef(virtualizer);
  virtualizerRef.current = virtualizer;
  const recycled = useMemo(() => {
    if (!recycle || typeof ResizeObserver === "undefined") return null;
    const watched = new Set<Element>();
    // Once a frame that let a row's element go: those no longer in the page are no longer watched.
    let sweeping = false;
    const sweep = () => {
      if (sweeping) return;
      sweeping = true;
      queueMicrotask(() => {
        sweeping = false;
        for (const element of watched) {
          if (element.isConnected) continue;
          observer.unobserve(element);
          watched.delete(element);
        }
      });
    };
    const resize = (element: HTMLElement) => {
      const index = Number(element.dataset.index);
      const instance = virtualizerRef.current;
      if (!element.isConnected || !Number.isInteger(index) || index < 0 || index >= instance.options.count) return;
      const key = instance.options.getItemKey(index);
      const height = element.offsetHeight;
      if (height !== instance.options.estimateSize(index) || instance.itemSizeCache.has(key)) instance.resizeItem(index, height);
    };
    const observer = new ResizeObserver((entries) => {
      for (const entry of entries) if (entry.target instanceof HTMLElement) resize(entry.target);
    });
    return { watched, observer, resize, sweep };
  }, [recycle]);
  useEffect(() => () => recycled?.observer.disconnect(), [recycled]);
  const measureElement = virtualizer.measureElement;
  const measure = useCallback(
    (element: Element | null) => {
      const alike = options.alikeRows;
      const learnt = alike && firstHeight.current === null && element instanceof HTMLElement && element.matches(alike) && element.offsetHeight > 0;
      if (learnt) firstHeight.current = element.offsetHeight;
      if (!recycled) measureElement(element);
      else if (!element) recycled.sweep();
      else if (element instanceof HTMLElement) {
        if (!recycled.watched.has(element)) {
          recycled.watched.add(element);
          recycled.observer.observe(element);
        }
        recycled.resize(element);
      }
      // The rows not measured yet take the new estimate; those measured keep their heights.
      if (learnt) virtualizer.measure({ keepMeasured: true });
    },
    [measureElement, virtualizer, options.alikeRows, recycled],
  );
  // Tab from a kept row far from the window would go to the window's rows, not to the next row: the
  // list is brought back to the row first, and the focus moves on once the rows beside it are drawn.
  const tabbing = useRef<{ from: HTMLElement; back: boolean; index: number } | null>(null);
  const neighboursDrawn = (index: number) =>
    (index === 0 || drawn.current.from <= index - 1) &&
    (index >= options.count - 1 || drawn.current.to >= index + 1) &&
    drawn.current.from <= index &&
    index <= drawn.current.to;
  const keptRef = useRef(kept);
  keptRef.current = kept;
  const neighboursRef = useRef(neighboursDrawn);
  neighboursRef.current = neighboursDrawn;
  useEffect(() => {
    if (!list) return;
    const onKey = (event: KeyboardEvent) => {
      const index = keptRef.current;
      if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      // The list itself (a tree that is one Tab stop) is left by Tab in the page's order.
      if (index < 0 || neighboursRef.current(index) || !(document.activeElement instanceof HTMLElement) || document.activeElement === list) return;
      event.preventDefault();
      tabbing.current = { from: document.activeElement, back: event.shiftKey, index };
      virtualizer.scrollToIndex(index, { align: "auto" });
    };
    list.addEventListener("keydown", onKey);
    return () => list.removeEventListener("keydown", onKey);
  }, [list, virtualizer]);
  // On every drawing, until the rows are there.
  useLayoutEffect(() => {
    const tab = tabbing.current;
    if (!tab || !neighboursDrawn(tab.index)) return;
    tabbing.current = null;
    if (!tab.from.isConnected || document.activeElement !== tab.from) return;
    const order = tabbables();
    const at = order.indexOf(tab.from);
    order[at < 0 ? -1 : tab.back ? at - 1 : at + 1]?.focus();
  });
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
    keyOf: (item) => {
      if (!recycle) return item.key;
      const { from, to } = drawn.current;
      // The row kept drawn out of the window (the active one) keeps its own elements meanwhile.
      return item.index >= from && item.index <= to ? item.index - from : `kept\u0000${String(item.key)}`;
    },
    scrollToKey: (key, onDrawn) => {
      const index = indexOfKey(options.count, options.getItemKey, key);
      if (index < 0) return false;
      wanted.current = { index, onDrawn, scrolled: false };
      askDrawing((n) => n + 1);
      return true;
    },
    spaceBefore: (item) => {
      const at = items.indexOf(item);
      if (at <= 0 || items[at - 1].index === item.index - 1) return 0;
      return Math.max(0, item.start - items[at - 1].end - 2 * gap);
    },
  };
}
