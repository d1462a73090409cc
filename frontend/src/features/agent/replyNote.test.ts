import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { TEXT_DOCUMENTS } from "../../shared/i18n/catalogs";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { CANCELLED_NOTE, wordedReply } from "./replyNote";

afterEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));

describe("a reply cut short by a cancel", () => {
  it.each([
    ["a note stored in Chinese", "写到一半\n\n[本轮回复未完成：已取消]", "写到一半\n\n[Reply incomplete: cancelled]"],
    ["a note stored in German", "Halb geschrieben\n\n[Antwort unvollständig: abgebrochen]", "Halb geschrieben\n\n[Reply incomplete: cancelled]"],
    ["a note alone", "[本轮回复未完成：已取消]", "[Reply incomplete: cancelled]"],
    [
      "the words in a reply's own sentence",
      "Die Meldung lautet [Antwort unvollständig: abgebrochen]",
      "Die Meldung lautet [Antwort unvollständig: abgebrochen]",
    ],
    ["a reply without a note", "Done.", "Done."],
  ])("shows its note in the page's language: %s", (_name, stored, english) => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(wordedReply(stored)).toBe(english);
  });

  it("knows the note the back end stores in each language", () => {
    const source = fs.readFileSync(path.resolve(__dirname, "../../../../src/storage/app_locale/agent_status_texts.cpp"), "utf8");
    const stored = Array.from(source.matchAll(/(?:kEnglish\{|\{"[\w-]+",\s*\{)\s*"[^"]*",\s*"([^"]*)"/g), (m) => m[1]);
    expect(stored.length).toBe(10);
    const known = [CANCELLED_NOTE, ...Object.values(TEXT_DOCUMENTS).map((document) => document[CANCELLED_NOTE])];
    expect(stored.filter((note) => !known.includes(note))).toEqual([]);
  });
});
