// Values the page did not write (a file's or a mod's name, a path, a title, a label, a peer's
// arguments) shown as what they are. A crafted name can hold characters that change how it reads
// without being seen: a right-to-left override turns "photo‮gpj.exe" into what looks like a
// picture, a zero-width space or a soft hyphen hides a difference between two names, a tab or a
// line break makes one name look like two. Such a character is shown, not obeyed: a small boxed
// stand-in ("U+202E", "⇥" for a tab, "⏎" for a line break) that a screen reader reads as the code.
//
// The value itself never changes. The marked character stays in the page as it is, alone inside its
// stand-in's box, which is a bidirectional paragraph of its own: an override or embedding ends
// there and reorders nothing around it, and the stand-in's text is drawn by the stylesheet, so it is
// no part of the page's text. What a command is given comes from the data, never from the page;
// what the user copies is the real text (copyRealText below puts it on the clipboard whatever the
// engine makes of a control character's layout).
import { Fragment, type ReactNode } from "react";
import { codeOf, type HiddenKind, standInOf, valuePieces } from "../lib/hiddenCharacters";

export { plainValue, standInOf, valuePieces, type HiddenKind, type ValuePiece } from "../lib/hiddenCharacters";

// The stand-in of one character: its box shows the stand-in and holds the real character.
export function HiddenMark({ character }: { character: string }) {
  const code = codeOf(character);
  return (
    <span className="value-mark" role="img" aria-label={code} data-mark={standInOf(character)}>
      {character}
    </span>
  );
}

// The text with each marked character in its stand-in, the plain pieces passed to `plain` (which
// may mark Korean words or path breaks).
export function markHidden(text: string, plain: (piece: string) => ReactNode = (piece) => piece, kind: HiddenKind = "value"): ReactNode {
  const pieces = valuePieces(text, kind);
  if (!pieces.some((piece) => piece.marked)) return plain(text);
  return pieces.map((piece, index) =>
    piece.marked ? <HiddenMark key={`m${index}`} character={piece.text} /> : <Fragment key={`t${index}`}>{plain(piece.text)}</Fragment>,
  );
}

// The elements that end a line of copied text.
const BLOCKS = "p, div, li, tr, dd, dt, h1, h2, h3, h4, h5, h6, pre, section, header, footer, table, ul, ol, dl";

// On a copy of a selection that holds a stand-in, the clipboard gets the real characters: the
// stand-ins' drawn texts are left out and each marked character, a tab or a line break among them,
// is copied as it is, whatever the layout made of it. A selection without one is left to the engine.
export function copyRealText(event: ClipboardEvent) {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !event.clipboardData) return;
  const holder = document.createElement("div");
  for (let index = 0; index < selection.rangeCount; index++) holder.append(selection.getRangeAt(index).cloneContents());
  if (!holder.querySelector(".value-mark")) return;
  for (const block of holder.querySelectorAll(BLOCKS)) {
    if (block.nextSibling) block.after("\n");
  }
  for (const cell of holder.querySelectorAll("td + td, th + th, td + th, th + td")) cell.before("\t");
  event.clipboardData.setData("text/plain", holder.textContent ?? "");
  event.preventDefault();
}
