import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { candidateWarnings, mergeGameCandidates } from "./candidates";
import { GameMatchBadge, matchBadge } from "./GameMatchBadge";
import type { GameCandidate, GameRecord } from "../../shared/records/games";

beforeEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));

function candidate(patch: Partial<GameCandidate> = {}): GameCandidate {
  return {
    rootPath: "/games/A",
    name: "A",
    platform: "linux",
    status: "unidentified",
    confidence: 0.5,
    suggestedAdapterSlug: null,
    registeredGameId: null,
    sources: [],
    warnings: [],
    ...patch,
  };
}

const game = (patch: Partial<GameRecord>): GameRecord => ({
  id: "g1",
  name: "Managed",
  platform: "linux",
  rootPath: "/games/A",
  adapterSlug: null,
  confidence: 0.9,
  steamAppId: null,
  installedModCount: 0,
  ...patch,
});

describe("mergeGameCandidates", () => {
  it("keeps the first of duplicate roots and fills its missing registered game from a later one", () => {
    const merged = mergeGameCandidates([
      candidate({ name: "first" }),
      candidate({ rootPath: "/games/B" }),
      candidate({ rootPath: "/games/A/", name: "second", registeredGameId: "g7" }),
      candidate({ rootPath: "/games/A", name: "third", registeredGameId: "g8" }),
    ]);
    expect(merged.map((c) => [c.rootPath, c.name, c.registeredGameId])).toEqual([
      ["/games/A", "first", "g7"],
      ["/games/B", "A", null],
    ]);
  });

  it.each([
    ["drive letter and separators", "c:/Games/A/", "C:\\Games\\A"],
    ["verbatim prefix", "\\\\?\\C:\\Games\\A", "C:\\Games\\A\\"],
    ["POSIX root with trailing slashes", "/games/A//", "/games/A"],
  ])("merges roots that differ only in form: %s", (_name, a, b) => {
    expect(mergeGameCandidates([candidate({ rootPath: a }), candidate({ rootPath: b })])).toHaveLength(1);
  });

  it("keeps POSIX roots apart that differ in case", () => {
    expect(mergeGameCandidates([candidate({ rootPath: "/games/a" }), candidate({ rootPath: "/games/A" })])).toHaveLength(2);
  });

  it.each([
    ["with an adapter", "sdv", "high_confidence"],
    ["without one", null, "unidentified"],
  ])("overlays a managed game %s", (_name, adapterSlug, status) => {
    const [merged] = mergeGameCandidates([candidate({ rootPath: "/games/A/" })], [game({ adapterSlug, confidence: 0.7 })]);
    expect(merged).toMatchObject({ name: "Managed", registeredGameId: "g1", suggestedAdapterSlug: adapterSlug, confidence: 0.7, status });
  });
});

describe("candidateWarnings", () => {
  it("shows a warning with a detail as the detail's localised message, others unchanged", () => {
    const warnings = candidateWarnings({
      warnings: ["raw detail", "plain"],
      warningDetails: [{ key: "error.not_found", args: { detail: "x" }, message: "raw detail" }],
    });
    expect(warnings[1]).toBe("plain");
    expect(warnings[0]).not.toBe("raw detail");
    expect(warnings[0]).toContain("x");
  });
});

describe("GameMatchBadge", () => {
  it.each<[string, Partial<GameCandidate>, boolean, boolean, string]>([
    ["managed with adapter", { registeredGameId: "g", suggestedAdapterSlug: "a" }, true, true, "已适配"],
    ["managed without adapter", { registeredGameId: "g" }, false, false, "未关联适配包"],
    ["loading", {}, true, false, "正在匹配…"],
    ["cloud match", {}, false, true, "云端已匹配"],
    ["likely candidate without adapter", { status: "candidate", confidence: 0.8 }, false, false, "待确认"],
    ["weak candidate without adapter", { status: "candidate", confidence: 0.79 }, false, false, "未匹配"],
    ["certain and high confidence", { suggestedAdapterSlug: "a", confidence: 1, status: "high_confidence" }, false, false, "已适配"],
    ["certain but only a candidate", { suggestedAdapterSlug: "a", confidence: 1, status: "candidate" }, false, false, "待确认"],
    ["0.995 is never a full match", { suggestedAdapterSlug: "a", confidence: 0.995 }, false, false, "99% 匹配"],
    ["0.42 rounds", { suggestedAdapterSlug: "a", confidence: 0.424 }, false, false, "42% 匹配"],
  ])("%s", (_name, patch, loading, cloud, text) => {
    expect(matchBadge(candidate(patch), loading, cloud).text).toBe(text);
  });

  it("reads in English", () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    render(<GameMatchBadge candidate={candidate({ registeredGameId: "g", suggestedAdapterSlug: "a" })} loading={false} cloudMatched={false} />);
    expect(screen.getByText("Adapted")).toHaveClass("badge-success");
  });
});
