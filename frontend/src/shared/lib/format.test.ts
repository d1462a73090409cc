import { afterEach, describe, expect, it, vi } from "vitest";
import { coverImageUrl } from "./cover";
import { formatBytes, formatDateTime, staggerStyle } from "./format";

describe("formatBytes", () => {
  it.each<[string, unknown, string]>([
    ["bytes without decimals", 1023, "1,023 B"],
    ["one decimal in KiB", 1536, "1.5 KiB"],
    ["MiB", 5 * 1024 * 1024, "5.0 MiB"],
    ["beyond GiB stays in GiB", 3 * 1024 ** 4, "3,072.0 GiB"],
    ["negative", -1, "-"],
    ["not a number", "12", "-"],
    ["infinite", Number.POSITIVE_INFINITY, "-"],
  ])("%s", (_name, value, expected) => {
    expect(formatBytes(value, "en")).toBe(expected);
  });

  it("uses the locale's number format", () => {
    expect(formatBytes(1536, "de")).toBe("1,5 KiB");
  });

  // The texts made last are kept by language and value: a switch of language, or many values in
  // between, never shows a kept text in the wrong place.
  it("gives each language its own text of a value, however many values came between", () => {
    const when = "2026-03-04T05:06:00Z";
    expect([formatBytes(1536, "de"), formatBytes(1536, "en"), formatDateTime(when, "de"), formatDateTime(when, "en")]).toEqual([
      "1,5 KiB",
      "1.5 KiB",
      "04.03.26, " + new Intl.DateTimeFormat("de", { timeStyle: "short" }).format(new Date(when)),
      new Intl.DateTimeFormat("en", { dateStyle: "short", timeStyle: "short" }).format(new Date(when)),
    ]);
    for (let i = 0; i < 5000; i++) formatBytes(i * 1024 + 512, i % 2 === 0 ? "en" : "de");
    expect([formatBytes(1536, "en"), formatBytes(1536, "de"), formatBytes(2560, "de")]).toEqual(["1.5 KiB", "1,5 KiB", "2,5 KiB"]);
  });
});

describe("formatDateTime", () => {
  it("shows a text that is no date unchanged and a date in the short styles", () => {
    expect(formatDateTime("not a date", "en")).toBe("not a date");
    expect(formatDateTime("2026-03-04T05:06:00Z", "en")).toMatch(/^3\/4\/26, \d{1,2}:06\s?[AP]M$/);
  });
});

describe("formatters kept per language", () => {
  afterEach(() => vi.restoreAllMocks());

  // A long list formats a size and a time on every row it draws: each formatter made holds the
  // engine's locale data, so they are made once per language, not once per row.
  it("makes one formatter per language however many values it formats", () => {
    const made = { numbers: 0, times: 0 };
    const { NumberFormat, DateTimeFormat } = Intl;
    vi.spyOn(Intl, "NumberFormat").mockImplementation(function (...args: ConstructorParameters<typeof NumberFormat>) {
      made.numbers++;
      return new NumberFormat(...args);
    } as typeof NumberFormat);
    vi.spyOn(Intl, "DateTimeFormat").mockImplementation(function (...args: ConstructorParameters<typeof DateTimeFormat>) {
      made.times++;
      return new DateTimeFormat(...args);
    } as typeof DateTimeFormat);
    const shown = Array.from({ length: 50 }, (_, i) => [
      formatBytes(2048 + i * 10, "fr"),
      formatDateTime(`2026-03-04T05:${String(i).padStart(2, "0")}:00Z`, "fr"),
    ]);
    expect(shown[49][0]).toBe("2,5 KiB");
    expect(made.numbers).toBeLessThanOrEqual(1);
    expect(made.times).toBeLessThanOrEqual(1);
  });

  it("keeps each language's own format after another's", () => {
    expect([formatBytes(1536, "en"), formatBytes(1536, "de"), formatBytes(1536, "en")]).toEqual(["1.5 KiB", "1,5 KiB", "1.5 KiB"]);
    expect([formatBytes(100, "de"), formatBytes(1536, "de")]).toEqual(["100 B", "1,5 KiB"]);
    expect(formatDateTime("2026-03-04T05:06:00Z", "de")).toMatch(/^04\.03\.26, \d{2}:06$/);
    expect(formatDateTime("2026-03-04T05:06:00Z", "en")).toMatch(/^3\/4\/26, \d{1,2}:06\s?[AP]M$/);
  });
});

describe("staggerStyle", () => {
  it.each([
    [0, undefined, undefined, "0ms"],
    [3, undefined, undefined, "135ms"],
    [20, undefined, undefined, "360ms"],
    [-4, undefined, undefined, "0ms"],
    [2, 50, undefined, "100ms"],
    [9, 10, 3, "30ms"],
  ])("index %i, step %s, cap %s", (index, step, cap, delay) => {
    expect(staggerStyle(index, step, cap).animationDelay).toBe(delay);
  });
});

describe("coverImageUrl", () => {
  it.each([
    ["plain HTTPS address", "https://cdn.example.com/a.png", true],
    ["trailing dot on the host", "https://cdn.example.com./a.png", true],
    ["HTTP", "http://cdn.example.com/a.png", false],
    ["explicit port", "https://cdn.example.com:8443/a.png", false],
    ["explicit default port", "https://cdn.example.com:443/a.png", false],
    ["user name", "https://user@cdn.example.com/a.png", false],
    ["host without a dot", "https://intranet/a.png", false],
    ["IPv4 literal", "https://10.0.0.1/a.png", false],
    ["local suffix", "https://nas.local/a.png", false],
    ["internal suffix", "https://x.corp.internal/a.png", false],
    ["localhost suffix", "https://app.localhost/a.png", false],
    ["fragment", "https://cdn.example.com/a.png#x", false],
    ["whitespace", "https://cdn.example.com/a b.png", false],
    ["backslash", "https://cdn.example.com\\a.png", false],
    ["too long", `https://cdn.example.com/${"a".repeat(2048)}`, false],
  ])("%s", (_name, value, accepted) => {
    expect(coverImageUrl(value)).toBe(accepted ? value : null);
  });
});
