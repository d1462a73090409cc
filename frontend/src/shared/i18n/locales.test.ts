import { describe, expect, it } from "vitest";
import { detectLocale, localeFromTag } from "./locales";

describe("locale detection", () => {
  it.each<[string, string, string | null]>([
    ["a POSIX tag with an encoding suffix", "pt_BR.UTF-8", "pt-BR"],
    ["Taiwanese Chinese", "zh-TW", "zh-CN"],
    ["Chinese with a script", "zh-Hant-HK", "zh-CN"],
    ["a modifier after an at-sign", "de_DE@euro", "de"],
    ["surrounding blanks", "  ja-JP ", "ja"],
    ["European Portuguese", "pt-PT", "pt-BR"],
    ["an unsupported language", "nl-NL", null],
    ["an unreadable tag", "C", null],
    ["an empty tag", "", null],
  ])("%s", (_name, tag, expected) => {
    expect(localeFromTag(tag)).toBe(expected);
  });

  it("takes the first usable tag, falling through unsupported ones", () => {
    expect(detectLocale(["nl-NL", "??", "fr-CA", "de"])).toBe("fr");
  });

  it("uses the single language when the list is empty, and English when nothing is usable", () => {
    expect(detectLocale([], "ko-KR")).toBe("ko");
    expect(detectLocale(["nl", "sv"])).toBe("en");
    expect(detectLocale([])).toBe("en");
  });
});
