// The front end's modules import one another without a cycle, and its areas too: two areas that
// import each other, through their public entries or not, are one area in two folders.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { areaGraph, cycles, importGraph } from "./importGraph";

const SOURCE_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");

describe("the front end's import graph", () => {
  it("finds a cycle of two modules and one of a module with itself, and nothing in a chain", () => {
    const graph = new Map([
      ["a.ts", ["b.ts"]],
      ["b.ts", ["a.ts", "c.ts"]],
      ["c.ts", ["d.ts"]],
      ["d.ts", []],
      ["e.ts", ["e.ts"]],
    ]);
    expect(cycles(graph)).toEqual([["a.ts", "b.ts"], ["e.ts"]]);
  });

  it("joins the modules of each area into one node, whichever of its modules an import names", () => {
    const graph = new Map([
      ["features/a/index.ts", ["features/a/card.ts"]],
      ["features/a/card.ts", []],
      ["features/a/page.ts", ["features/b/index.ts", "shared/lib/y.ts"]],
      ["features/b/index.ts", ["features/b/list.ts"]],
      ["features/b/list.ts", []],
      ["features/b/page.ts", ["features/a/index.ts"]],
      ["shared/lib/y.ts", []],
      ["app/App.tsx", ["features/a/index.ts"]],
    ]);
    expect(areaGraph(graph)).toEqual(
      new Map([
        ["a", ["b"]],
        ["b", ["a"]],
      ]),
    );
    expect(cycles(graph)).toEqual([]);
    expect(cycles(areaGraph(graph))).toEqual([["a", "b"]]);
  });

  it("has no cycle among the front end's modules, nor among its areas", () => {
    const graph = importGraph(SOURCE_ROOT);
    expect(cycles(graph)).toEqual([]);
    expect(cycles(areaGraph(graph))).toEqual([]);
    // The graph is the real one: the store reads the kept place, which takes its type elsewhere,
    // and the areas are joined where one shows another's parts.
    expect(graph.get("shared/stores/shellStore.ts")).toContain("shared/stores/placeHistory.ts");
    expect(graph.get("shared/stores/placeHistory.ts")).toEqual(["shared/stores/shellTypes.ts"]);
    expect(areaGraph(graph).get("onboarding")).toEqual(expect.arrayContaining(["library", "settings"]));
  });
});
