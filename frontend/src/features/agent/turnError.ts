// A failed turn's error as the page shows it. It arrives as the back end's Chinese display text,
// which may carry a service's whole answer below the program's own lines; it is worded in the
// user's language line by line (the service's lines stay as it sent them) and, when long, cut to
// its first lines, with the whole text kept for a look at it.
import { displayedErrorText } from "../../shared/i18n/errorText";

// What is shown before the rest is a click away.
export const SHOWN_LINES = 6;
export const SHOWN_CHARACTERS = 600;

const HAN = /\p{Script=Han}/u;

export function wordedTurnError(text: string): string {
  if (!text.includes("\n")) return displayedErrorText(text);
  return text
    .split("\n")
    .map((line) => (HAN.test(line) ? displayedErrorText(line) : line))
    .join("\n");
}

// The first lines of `text` within the limits, and whether anything was left out.
export function cutTurnError(text: string): { head: string; cut: boolean } {
  const lines = text.split("\n");
  let head = lines.slice(0, SHOWN_LINES).join("\n");
  if (head.length > SHOWN_CHARACTERS) head = Array.from(head).slice(0, SHOWN_CHARACTERS).join("");
  const cut = head.length < text.length;
  return { head: cut ? head.trimEnd() : head, cut };
}
