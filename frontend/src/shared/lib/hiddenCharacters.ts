// The characters that can change how a value reads without being seen (see
// components/ValueText.tsx, which shows them): which of a text's characters are shown as stand-ins,
// and the stand-ins' texts.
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
// Every character any of the above marks.
// eslint-disable-next-line no-control-regex -- the controls are what it looks for
const MAY_BE_MARKED = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060\u2066-\u2069\ufeff]/u;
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

export function codeOf(character: string): string {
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
  // Most texts hold none of the characters that may be marked: those are one plain piece.
  if (!MAY_BE_MARKED.test(text)) return text === "" ? [] : [{ text, marked: false }];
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

// The text for an attribute (a tooltip, an accessible name), where no box can be drawn: each marked
// character written as its stand-in in brackets ("[U+202E]"), so the tooltip cannot be reordered
// either.
export function plainValue(text: string): string {
  return valuePieces(text)
    .map((piece) => (piece.marked ? `[${standInOf(piece.text)}]` : piece.text))
    .join("");
}
