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

// Which characters a text has marked: "value" for names, paths and labels (every character that
// can hide, fake or split a part of it); "layout" for a preformatted text (a tool call's JSON, an
// error's lines) whose tabs and line breaks are its layout, everything else marked; "prose" for a
// model's reply, whose white space Markdown lays out, so only the bidirectional controls.
export type HiddenKind = "value" | "layout" | "prose";

const BIDI_CONTROL = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;
// Invisible in a name, and able to make two names look the same: zero-width space, word joiner,
// zero-width no-break space, soft hyphen.
const INVISIBLE_FORMAT = /[\u00ad\u200b\u2060\ufeff]/u;
// C0 and C1 controls, and the two Unicode line breaks.
function isControl(character: string): boolean {
  const code = character.codePointAt(0)!;
  return code <= 0x1f || (code >= 0x7f && code <= 0x9f) || code === 0x2028 || code === 0x2029;
}
const JOINER = /[\u200c\u200d]/u;
// A joiner belongs to an emoji sequence between two pictographs (a skin tone or a presentation
// selector may stand before it), and to the scripts that join or shape their letters with it.
const PICTOGRAPH = /\p{Extended_Pictographic}|\p{Emoji_Modifier}|\ufe0f/u;
const JOINING_SCRIPT =
  /[\p{sc=Arabic}\p{sc=Syriac}\p{sc=Nko}\p{sc=Mongolian}\p{sc=Devanagari}\p{sc=Bengali}\p{sc=Gurmukhi}\p{sc=Gujarati}\p{sc=Oriya}\p{sc=Tamil}\p{sc=Telugu}\p{sc=Kannada}\p{sc=Malayalam}\p{sc=Sinhala}\p{sc=Khmer}\p{sc=Myanmar}\p{sc=Tibetan}]/u;

// What a marked character is shown as: its code point, or a sign for a tab and a line break.
export function standInOf(character: string): string {
  if (character === "\t") return "⇥";
  if (character === "\n") return "⏎";
  return codeOf(character);
}

function codeOf(character: string): string {
  return `U+${character.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`;
}

function joinerKept(before: string | undefined, after: string | undefined): boolean {
  if (before === undefined || after === undefined) return false;
  if (PICTOGRAPH.test(before) && PICTOGRAPH.test(after)) return true;
  return JOINING_SCRIPT.test(before) && JOINING_SCRIPT.test(after);
}

// The text cut into plain pieces and single marked characters, in order; joined, the pieces are the
// text again.
export type ValuePiece = { text: string; marked: boolean };

export function valuePieces(text: string, kind: HiddenKind = "value"): ValuePiece[] {
  const characters = [...text];
  const pieces: ValuePiece[] = [];
  let plain = "";
  characters.forEach((character, index) => {
    if (!isMarked(character, characters[index - 1], characters[index + 1], kind)) {
      plain += character;
      return;
    }
    if (plain !== "") pieces.push({ text: plain, marked: false });
    plain = "";
    pieces.push({ text: character, marked: true });
  });
  if (plain !== "") pieces.push({ text: plain, marked: false });
  return pieces;
}

function isMarked(character: string, before: string | undefined, after: string | undefined, kind: HiddenKind): boolean {
  if (BIDI_CONTROL.test(character)) return true;
  if (kind === "prose") return false;
  if (kind === "layout" && (character === "\n" || character === "\t")) return false;
  if (INVISIBLE_FORMAT.test(character) || isControl(character)) return true;
  if (JOINER.test(character)) return !joinerKept(before, after);
  return false;
}

// Whether the text holds any character valuePieces marks.
export function holdsHidden(text: string, kind: HiddenKind = "value"): boolean {
  return valuePieces(text, kind).some((piece) => piece.marked);
}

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

// The text for an attribute (a tooltip, an accessible name), where no box can be drawn: each marked
// character written as its stand-in in brackets ("[U+202E]"), so the tooltip cannot be reordered
// either.
export function plainValue(text: string): string {
  return valuePieces(text)
    .map((piece) => (piece.marked ? `[${standInOf(piece.text)}]` : piece.text))
    .join("");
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
