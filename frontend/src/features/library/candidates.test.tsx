import { render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { candidateWarnings, mergeGameCandidates } from "./candidates";
import type { CloudAdapterMatcher } from "./cloudMatch";
import { GameMatchBadge, matchBadge } from "./GameMatchBadge";
import { ScanCandidateList } from "./ScanCandidates";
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

describe("ScanCandidateList", () => {
  const matcher: CloudAdapterMatcher = {
    match: () => null,
    register: () => Promise.reject(new Error("not used")),
    waiting: () => false,
    pending: false,
    unavailable: true,
  };

  it("lists a folder the program cannot manage with the reason in the page's language and offers no way to add it", () => {
    const detail = "无法确认 Windows 盘符是本地卷: 文件系统 nfs 不是本地磁盘";
    const refused = candidate({
      rootPath: "/mnt/share/Game",
      name: "Shared",
      warnings: [`程序无法管理此文件夹，不能添加：${detail}`],
      warningDetails: [{ key: "scan.root_unmanageable", args: { detail }, message: `程序无法管理此文件夹，不能添加：${detail}` }],
    });
    applyLocaleState({ locale: "en", effective_locale: "en" });
    render(
      <ScanCandidateList
        candidates={[refused, candidate({ rootPath: "/games/B", name: "B" })]}
        matcher={matcher}
        adding={null}
        addDisabled={false}
        failures={{}}
        onAdd={() => undefined}
      />,
    );
    const [shared, other] = screen.getAllByRole("listitem");
    expect(
      within(shared).getByText(
        "The program cannot manage this folder, so it cannot be added: Cannot confirm that the folder lies on a local volume: The file system nfs is not a local disk",
      ),
    ).toBeInTheDocument();
    expect(within(shared).getByRole("button", { name: "Add" })).toBeDisabled();
    expect(within(shared).queryByRole("button", { name: "Add locally only" })).toBeNull();
    expect(within(other).getByRole("button", { name: "Add" })).toBeEnabled();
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
