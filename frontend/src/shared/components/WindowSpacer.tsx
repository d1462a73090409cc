// The room of a windowed list's rows that are not drawn (see useWindowedList), in the list's own
// markup: a table's spacer is a row, a list's an item, a box's a box.
import type { VirtualItem } from "@tanstack/react-virtual";
import { Fragment, type ReactNode } from "react";
import type { WindowedList } from "../lib/useWindowedList";

export function TableWindowSpacer({ height, columns }: { height: number; columns: number }) {
  if (height <= 0) return null;
  return (
    <tr aria-hidden className="window-spacer">
      <td colSpan={columns} style={{ height, padding: 0, border: 0 }} />
    </tr>
  );
}

export type Spacer = (height: number) => ReactNode;
export const tableSpacer =
  (columns: number): Spacer =>
  (height) => <TableWindowSpacer height={height} columns={columns} />;
// role=none: a tree's or a list's count of items leaves it out.
export const listSpacer: Spacer = (height) => <li role="none" aria-hidden className="window-spacer" style={{ height }} />;
export const boxSpacer: Spacer = (height) => <div aria-hidden className="window-spacer" style={{ height }} />;

// A windowed list's drawn rows with a spacer for the rows left out above them, below them, and
// between a row kept drawn away from the window (the focused one) and the window.
export function windowRows(
  list: Pick<WindowedList<HTMLElement>, "items" | "before" | "after" | "spaceBefore" | "keyOf">,
  spacer: Spacer,
  row: (item: VirtualItem) => ReactNode,
): ReactNode {
  return (
    <>
      {list.before > 0 ? <Fragment key="window-before">{spacer(list.before)}</Fragment> : null}
      {list.items.map((item) => {
        const space = list.spaceBefore(item);
        return (
          <Fragment key={list.keyOf(item)}>
            {space > 0 ? spacer(space) : null}
            {row(item)}
          </Fragment>
        );
      })}
      {list.after > 0 ? <Fragment key="window-after">{spacer(list.after)}</Fragment> : null}
    </>
  );
}
