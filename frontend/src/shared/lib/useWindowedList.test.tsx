import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { listSpacer, windowRows } from "../components/WindowSpacer";
import { useWindowedList } from "./useWindowedList";

// The test setup lays each drawn row out a line of 30 px high in a window of 900 px.
const ROW = 30;

function Rows({ names, activeKey }: { names: readonly string[]; activeKey?: string | null }) {
  const windowed = useWindowedList<HTMLUListElement>({ count: names.length, estimateSize: ROW, getItemKey: (i) => names[i], activeKey });
  return (
    <>
      <button type="button">Before</button>
      <ul ref={windowed.listRef} tabIndex={activeKey === undefined ? undefined : 0} aria-label="Rows">
        {windowRows(windowed, listSpacer, ({ index }) => (
          <li key={names[index]} ref={windowed.measure} data-index={index}>
            <button type="button">{names[index]}</button>
          </li>
        ))}
      </ul>
      <button type="button">After</button>
    </>
  );
}

const names = (count: number) => Array.from({ length: count }, (_, i) => `Row ${i}`);
const scrollTo = (top: number) => act(() => document.documentElement.scrollTo({ top }));
const drawnRows = () => Array.from(document.querySelectorAll("li[data-index]")).map((row) => Number(row.getAttribute("data-index")));
const spacerHeights = () => Array.from(document.querySelectorAll<HTMLElement>("li.window-spacer")).map((spacer) => parseFloat(spacer.style.height));

describe("useWindowedList", () => {
  it("keeps the focused row drawn in its own place when the window moves far from it, and the spacers add up to the list", async () => {
    render(<Rows names={names(5000)} />);
    const row = screen.getByRole("button", { name: "Row 3" });
    row.focus();
    scrollTo(4000 * ROW);
    await waitFor(() => expect(screen.getByRole("button", { name: "Row 4000" })).toBeInTheDocument());
    expect(document.activeElement).toBe(row);
    expect(row.isConnected).toBe(true);
    const drawn = drawnRows();
    // The kept row first, then the window's rows; the rows between stand in for by one spacer.
    expect(drawn[0]).toBe(3);
    expect(drawn[1]).toBeGreaterThan(3900);
    expect(drawn.slice(1)).toEqual(Array.from({ length: drawn.length - 1 }, (_, i) => drawn[1] + i));
    const spacers = spacerHeights();
    expect(spacers).toHaveLength(3);
    expect(spacers[0]).toBe(3 * ROW);
    expect(spacers[1]).toBe((drawn[1] - 4) * ROW);
    expect(spacers.reduce((a, b) => a + b, 0) + drawn.length * ROW).toBe(5000 * ROW);
    // The same below the window.
    const far = screen.getByRole("button", { name: String(`Row ${drawn[drawn.length - 1]}`) });
    far.focus();
    scrollTo(0);
    await waitFor(() => expect(screen.getByRole("button", { name: "Row 0" })).toBeInTheDocument());
    expect(document.activeElement).toBe(far);
    expect(drawnRows().at(-1)).toBe(Number(far.textContent?.slice(4)));
    expect(spacerHeights().reduce((a, b) => a + b, 0) + drawnRows().length * ROW).toBe(5000 * ROW);
  });

  it("lets the row go once the focus leaves the list", async () => {
    render(<Rows names={names(5000)} />);
    screen.getByRole("button", { name: "Row 3" }).focus();
    scrollTo(4000 * ROW);
    await waitFor(() => expect(screen.getByRole("button", { name: "Row 4000" })).toBeInTheDocument());
    screen.getByRole("button", { name: "After" }).focus();
    await waitFor(() => expect(screen.queryByRole("button", { name: "Row 3" })).not.toBeInTheDocument());
    expect(drawnRows()[0]).toBeGreaterThan(3900);
    expect(spacerHeights()).toHaveLength(2);
  });

  it("keeps nothing of a focused row whose item leaves the data, even when an item of its key comes back", async () => {
    const all = names(5000);
    const { rerender } = render(<Rows names={all} />);
    screen.getByRole("button", { name: "Row 3" }).focus();
    scrollTo(4000 * ROW);
    await waitFor(() => expect(screen.getByRole("button", { name: "Row 4000" })).toBeInTheDocument());
    rerender(<Rows names={all.filter((name) => name !== "Row 3")} />);
    expect(screen.queryByRole("button", { name: "Row 3" })).not.toBeInTheDocument();
    expect(spacerHeights()).toHaveLength(2);
    rerender(<Rows names={all} />);
    expect(screen.queryByRole("button", { name: "Row 3" })).not.toBeInTheDocument();
    expect(drawnRows()[0]).toBeGreaterThan(3900);
  });

  it("moves Tab from a far-away focused row to the next row and brings the list back to it", async () => {
    const user = userEvent.setup();
    render(<Rows names={names(5000)} />);
    screen.getByRole("button", { name: "Row 3" }).focus();
    scrollTo(4000 * ROW);
    await waitFor(() => expect(screen.getByRole("button", { name: "Row 4000" })).toBeInTheDocument());
    await user.tab();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Row 4" })));
    expect(document.documentElement.scrollTop).toBeLessThan(10 * ROW);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Row 3" }));
  });

  it("keeps the list's active row drawn while the list itself holds the focus", async () => {
    const { rerender } = render(<Rows names={names(5000)} activeKey="Row 5" />);
    screen.getByRole("list", { name: "Rows" }).focus();
    scrollTo(4000 * ROW);
    await waitFor(() => expect(screen.getByRole("button", { name: "Row 4000" })).toBeInTheDocument());
    expect(drawnRows()[0]).toBe(5);
    // The active row moves with the keys: the one it left goes.
    rerender(<Rows names={names(5000)} activeKey="Row 4100" />);
    expect(screen.queryByRole("button", { name: "Row 5" })).not.toBeInTheDocument();
    expect(drawnRows().at(-1)).toBe(4100);
  });
});
