// The pending operation that the header's button asked to be shown, until its game's mods tab has
// shown it: the tab may first have to open, read its rows and scroll its list to the row, which is
// not in the page while it lies out of the list's drawn window.
import { useSyncExternalStore } from "react";
import { shellStore } from "../../../shared/stores/shellStore";

export interface OperationJump {
  operationId: string;
  gameId: string;
}

let wanted: OperationJump | null = null;
const listeners = new Set<() => void>();

function set(next: OperationJump | null) {
  wanted = next;
  for (const listener of Array.from(listeners)) listener();
}

export const operationJump = {
  get: (): OperationJump | null => wanted,
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  ask: (operationId: string, gameId: string) => set({ operationId, gameId }),
  // Ends the request for this operation (shown, or no longer there to show).
  settle(operationId: string) {
    if (wanted?.operationId === operationId) set(null);
  },
  clear: () => set(null),
};

// A request is for the game's page: one the user left before it was shown is not carried to the
// next visit.
shellStore.subscribe(() => {
  const shown = shellStore.get();
  if (wanted && (shown.view !== "detail" || shown.gameId !== wanted.gameId)) set(null);
});

export function useOperationJump(): OperationJump | null {
  return useSyncExternalStore(operationJump.subscribe, operationJump.get);
}

// Focuses an operation's element (a confirmation, a row) and brings it into view.
export function revealOperation(element: HTMLElement) {
  element.focus({ preventScroll: true });
  element.scrollIntoView();
}
