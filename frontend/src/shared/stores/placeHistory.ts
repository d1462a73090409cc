// Where the user is in the shell (the view with its game and conversation), kept in the page's
// history entry. When the page's web process ends, the desktop window loads the page again from
// that entry and marks the new page as resuming the old one (`__VLM_PAGE_RESUMED__`): only such a
// page comes back to the same place. Any other load, a new start of the program included, opens
// as always.
import { VIEWS, type View } from "./shellTypes";

export interface Place {
  view: View;
  gameId: string | null;
  conversationId: string | null;
}

const PLACE_KEY = "vlmPlace";

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

function entryState(): Record<string, unknown> {
  const current: unknown = typeof window === "undefined" ? null : window.history.state;
  return current !== null && typeof current === "object" ? (current as Record<string, unknown>) : {};
}

// The place kept in the current history entry when this page resumes the one before; null when
// it does not, or there is none, or it is not one.
export function keptPlace(): Place | null {
  const resumed = typeof window !== "undefined" && (window as { __VLM_PAGE_RESUMED__?: unknown }).__VLM_PAGE_RESUMED__ === true;
  if (!resumed) return null;
  const place = entryState()[PLACE_KEY];
  if (place === null || typeof place !== "object") return null;
  const { view, gameId, conversationId } = place as Record<string, unknown>;
  if (!(VIEWS as readonly unknown[]).includes(view)) return null;
  if (view === "detail" && text(gameId) === null) return null;
  return { view: view as View, gameId: text(gameId), conversationId: text(conversationId) };
}

// Keeps `place` in the current history entry, beside whatever else the entry holds.
export function keepPlace(place: Place | null) {
  if (typeof window === "undefined") return;
  const next = { ...entryState() };
  if (place === null) delete next[PLACE_KEY];
  else next[PLACE_KEY] = { ...place };
  try {
    window.history.replaceState(next, "");
  } catch {
    // A page whose history refuses the entry keeps no place; it then opens at its start.
  }
}
