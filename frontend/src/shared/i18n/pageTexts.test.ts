// The back end's texts that reach a page, read from their one inventory: each is still made where
// the inventory says, and each is worded in every language the page offers, so that a text added
// to the inventory without its entries fails here.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import inventory from "../../../locales/page_texts.json";
import { backEndTextIn, errorTextIn } from "./errorText";
import { SUPPORTED_LOCALES, SOURCE_LOCALE, type LocaleCode } from "./locales";
import { storedText, storedTextSources } from "./storedTexts";
import { applyLocaleState } from "./localeStore";

interface PageText {
  text: string;
  made: string;
  shown: string;
  as: string;
}

const ROOT = path.resolve(__dirname, "../../../..");
const TEXTS = (inventory as { texts: PageText[] }).texts;
const HAN = /\p{Script=Han}/u;
const HAN_RUNS = /[\p{Script=Han}（），、：；。]+/gu;
const TRANSLATED = SUPPORTED_LOCALES.map((l) => l.code).filter((code) => code !== SOURCE_LOCALE);

// The text with each placeholder given a value of its own, in Latin letters.
function sample(template: string): string {
  let n = 0;
  return template.replace(/\{\w+\}/g, () => `Value${++n}`);
}

// The text as the page words it in `locale`, by the way it reaches the page.
function worded(entry: PageText, text: string, locale: LocaleCode): string {
  if (entry.as === "stored") {
    applyLocaleState({ locale, effective_locale: locale });
    return storedText(text);
  }
  if (entry.as === "error.raw") return errorTextIn({ key: "error.raw", message: text }, locale);
  if (entry.as.startsWith("error.")) return errorTextIn({ key: entry.as, args: { detail: text }, message: text }, locale);
  return backEndTextIn(text, locale);
}

// What is wrong with the wording of `entry` in `locale`, if anything.
function fault(entry: PageText, locale: LocaleCode): string | undefined {
  const given = sample(entry.text);
  const shown = worded(entry, given, locale);
  for (const value of given.match(/Value\d+/g) ?? []) if (!shown.includes(value)) return `${locale}: ${shown} leaves out ${value}`;
  // Japanese writes Han characters of its own: its wording differs from the source's.
  if (locale === "ja" ? shown === given : HAN.test(shown)) return `${locale}: ${shown}`;
  return undefined;
}

describe("inventory of the back end's texts on pages", () => {
  it.each(TEXTS.map((entry) => [entry.text, entry] as const))("words %s in every language", (_text, entry) => {
    expect(TRANSLATED.map((locale) => fault(entry, locale)).filter(Boolean)).toEqual([]);
  });

  it("names for each text the file that makes it and the file that shows it", () => {
    const wrong: string[] = [];
    for (const entry of TEXTS) {
      const made = path.join(ROOT, entry.made);
      if (!fs.existsSync(made) || !fs.existsSync(path.join(ROOT, entry.shown))) {
        wrong.push(`${entry.text}: ${entry.made} or ${entry.shown} is missing`);
        continue;
      }
      const source = fs.readFileSync(made, "utf8");
      for (const run of entry.text.match(HAN_RUNS) ?? []) if (!source.includes(run)) wrong.push(`${entry.text}: ${run} not in ${entry.made}`);
    }
    expect(wrong).toEqual([]);
  });

  it("holds every text the page stores by its key", () => {
    const stored = TEXTS.filter((entry) => entry.as === "stored").map((entry) => entry.text);
    expect(stored.sort()).toEqual(Object.values(storedTextSources()).sort());
  });

  it("shows a stored key and the words an older build stored alike, and a reason of its own as it stands", () => {
    const cases: [string, LocaleCode, string][] = [
      ["trash.reason.file_browser", "en", "Removed by the user from the file browser"],
      ["用户从文件浏览器移除", "en", "Removed by the user from the file browser"],
      ["trash.reason.file_browser", "zh-CN", "用户从文件浏览器移除"],
      ["用户从文件浏览器移除", "zh-CN", "用户从文件浏览器移除"],
      ["cleanup before reinstall", "en", "cleanup before reinstall"],
    ];
    const shown = cases.map(([stored, locale]) => {
      applyLocaleState({ locale, effective_locale: locale });
      return storedText(stored);
    });
    expect(shown).toEqual(cases.map(([, , expected]) => expected));
  });
});
