import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Markdown } from "./Markdown";
import { plainValue, valuePieces, type HiddenKind } from "./ValueText";
import { MonoText, Value, valueSentence } from "./widgets";

// The characters of a text that are shown as stand-ins, in order, written as their code points.
const markedIn = (text: string, kind?: HiddenKind) =>
  valuePieces(text, kind)
    .filter((piece) => piece.marked)
    .map((piece) => `U+${piece.text.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`);

describe("a value's hidden characters", () => {
  it.each([
    ["a right-to-left override in a file name", "photo\u202egpj.exe", ["U+202E"]],
    [
      "every embedding, override and isolate",
      "a\u202ab\u202bc\u202cd\u202de\u2066f\u2067g\u2068h\u2069",
      ["U+202A", "U+202B", "U+202C", "U+202D", "U+2066", "U+2067", "U+2068", "U+2069"],
    ],
    ["the directional marks", "a\u200eb\u200fc\u061cd", ["U+200E", "U+200F", "U+061C"]],
    ["the invisible characters that hide a part of a name", "sav\u200be\u2060_b\ufeffack\u00adup", ["U+200B", "U+2060", "U+FEFF", "U+00AD"]],
    [
      "a tab, a line break and other controls",
      "readme\tinstall\nnotes\r\u0000\u0007\u007f\u0085\u009f\u2028",
      ["U+0009", "U+000A", "U+000D", "U+0000", "U+0007", "U+007F", "U+0085", "U+009F", "U+2028"],
    ],
    ["a joiner between two Latin letters", "pay\u200dpal\u200c.exe", ["U+200D", "U+200C"]],
    ["a joiner at either end", "\u200dname\u200d", ["U+200D", "U+200D"]],
    ["nothing in a plain name of any script", "星辰 영원 ตำนาน سجلات Летописи [v1.2.3] 🐉", []],
    ["nothing in emoji joined into one", "👩🏽\u200d💻 ❤️\u200d🔥 👨\u200d👩\u200d👧", []],
    ["nothing in a Persian word's non-joiner or a Devanagari conjunct's joiner", "می\u200cخواهم क्\u200dष", []],
  ])("marks %s", (_case, text, codes) => {
    expect(markedIn(text)).toEqual(codes);
    expect(
      valuePieces(text)
        .map((piece) => piece.text)
        .join(""),
    ).toBe(text);
  });

  // Every code point, each between two Latin letters: exactly the controls, the bidirectional and
  // invisible format characters and the joiners are marked, whatever shortcut a plain name takes.
  it("marks exactly the characters that can hide or fake a part of a name, of every code point", () => {
    const marked = (code: number) =>
      code <= 0x1f ||
      (code >= 0x7f && code <= 0x9f) ||
      [0x00ad, 0x061c, 0x200b, 0x200c, 0x200d, 0x200e, 0x200f, 0x2028, 0x2029, 0x2060, 0xfeff].includes(code) ||
      (code >= 0x202a && code <= 0x202e) ||
      (code >= 0x2066 && code <= 0x2069);
    const wrong: string[] = [];
    for (let code = 0; code <= 0x10ffff; code++) {
      if (code >= 0xd800 && code <= 0xdfff) continue;
      const pieces = valuePieces(`a${String.fromCodePoint(code)}b`);
      if (pieces.some((piece) => piece.marked) !== marked(code)) wrong.push(code.toString(16));
    }
    expect(wrong).toEqual([]);
  });

  it.each([
    ["prose", "line one\nline\ttwo\u200b \u202eevil", ["U+202E"]],
    ["layout", '{\n\t"a": "b\u200bc\u202e"\n}', ["U+200B", "U+202E"]],
  ])("a %s text has only what would mislead marked, not its layout", (kind, text, codes) => {
    expect(markedIn(text, kind as HiddenKind)).toEqual(codes);
  });

  it("shows each marked character as a boxed stand-in a screen reader reads, the real text kept", () => {
    const name = "photo\u202egpj.exe\tcopy\n";
    const { container } = render(<Value className="file-name-text" text={name} />);
    const box = container.querySelector("bdi.file-name-text")!;
    expect(box.textContent).toBe(name);
    const marks = [...box.querySelectorAll(".value-mark")];
    expect(marks.map((mark) => [mark.getAttribute("role"), mark.getAttribute("aria-label"), mark.getAttribute("data-mark"), mark.textContent])).toEqual([
      ["img", "U+202E", "U+202E", "\u202e"],
      ["img", "U+0009", "⇥", "\t"],
      ["img", "U+000A", "⏎", "\n"],
    ]);
  });

  it("isolates a path and marks its hidden characters between its folders", () => {
    const path = "/games/mods\u202e/photo\u200b.txt";
    const { container } = render(<MonoText>{path}</MonoText>);
    const box = container.querySelector("bdi.mono")!;
    expect(box.textContent).toBe(path);
    expect([...box.querySelectorAll(".value-mark")].map((mark) => mark.getAttribute("aria-label"))).toEqual(["U+202E", "U+200B"]);
    expect(box.querySelectorAll("wbr")).toHaveLength(3);
  });

  it("isolates a value inside a sentence of the page's own", () => {
    const { container } = render(<p>{valueSentence("名称：{name}", { name: "invoice_2027_03\u202efdp.scr" }, ["name"])}</p>);
    const value = container.querySelector("p > bdi")!;
    expect(value.textContent).toBe("invoice_2027_03\u202efdp.scr");
    expect(container.querySelector("p")!.firstChild!.textContent).toBe("名称：");
    expect(value.querySelector(".value-mark")).not.toBeNull();
  });

  it("writes the stand-ins into an attribute's text", () => {
    expect(plainValue("Question about invoice_2027_03\u202efdp.exe\tnow")).toBe("Question about invoice_2027_03[U+202E]fdp.exe[⇥]now");
    expect(plainValue("星辰 🐉")).toBe("星辰 🐉");
  });

  it("marks the bidirectional controls of a reply in its prose, table, list, link, inline code and code block", () => {
    const reply = [
      "A paragraph with photo\u202egpj.exe in it.",
      "",
      "| Name | Note |",
      "| --- | --- |",
      "| cell\u202eone | two |",
      "",
      "- item\u2067three",
      "- [link\u202dfour](https://example.org/x)",
      "",
      "Inline `code\u202efive` here.",
      "",
      "```",
      "block\u202esix",
      "line two",
      "```",
    ].join("\n");
    const { container } = render(<Markdown text={reply} />);
    const places = [...container.querySelectorAll(".value-mark")].map((mark) => [
      mark.parentElement!.closest("p, td, li, pre")!.tagName,
      mark.getAttribute("aria-label"),
    ]);
    expect(places).toEqual([
      ["P", "U+202E"],
      ["TD", "U+202E"],
      ["LI", "U+2067"],
      ["LI", "U+202D"],
      ["P", "U+202E"],
      ["PRE", "U+202E"],
    ]);
    expect(container.querySelector("a")!.querySelector(".value-mark")).not.toBeNull();
    expect(container.querySelector("p code")!.querySelector(".value-mark")).not.toBeNull();
    // The reply's own line breaks stay line breaks, and its text is the reply's.
    expect(container.querySelector("pre")!.textContent).toBe("block\u202esix\nline two\n");
    expect(container.querySelector("p")!.textContent).toBe("A paragraph with photo\u202egpj.exe in it.");
  });
});
