import { describe, expect, it } from "vitest";
import { buildTreeIndex, filterRows, treeKeyMove, type DirEntry, type Listing, type TreeRow } from "./fileTree";

const dir = (path: string): DirEntry => ({ name: path.split("/").pop()!, path, is_dir: true, size: 0, modified: "" });
const file = (path: string): DirEntry => ({ name: path.split("/").pop()!, path, is_dir: false, size: 1, modified: "" });
const loaded = (...entries: DirEntry[]): Listing => ({ entries, total: entries.length, more: false, loading: false, error: null });

// The drawn rows: entries by path (folders with a trailing slash), the other lines by what they say.
function shown(rows: readonly TreeRow[]): string[] {
  return rows.map((r) => {
    if (r.kind === "entry") return r.entry.is_dir ? `${r.entry.path}/` : r.entry.path;
    if (r.kind === "more") return `${r.folder}: ${r.loaded} of ${r.total}`;
    return `${r.folder}: ${r.state}`;
  });
}
const entriesOf = (rows: readonly TreeRow[]) => shown(rows.filter((r) => r.kind === "entry"));

const LISTINGS: Record<string, Listing> = {
  "/g": loaded(file("/g/readme.txt"), dir("/g/mods"), dir("/g/logs"), dir("/g/saves"), dir("/g/broken"), dir("/g/closed"), dir("/g/empty")),
  "/g/mods": loaded(file("/g/mods/Alpha.jar"), file("/g/mods/beta.jar")),
  "/g/logs": loaded(file("/g/logs/latest.log")),
  "/g/saves": { loading: true, error: null, more: false },
  "/g/broken": { loading: false, error: { kind: "denied" }, more: false },
  "/g/empty": loaded(),
};
const OPEN = new Set(["/g", "/g/mods", "/g/logs", "/g/saves", "/g/broken", "/g/empty"]);
const index = (open: ReadonlySet<string> = OPEN, listings = LISTINGS) => buildTreeIndex("/g", open, (f) => listings[f]);
const rows = (search: string, open: ReadonlySet<string> = OPEN, listings = LISTINGS) => filterRows(index(open, listings), search);

describe("the file tree", () => {
  it("lists folders first, then files in the order received, with each open folder's line", () => {
    expect(shown(rows(""))).toEqual([
      "/g/mods/",
      "/g/mods/Alpha.jar",
      "/g/mods/beta.jar",
      "/g/logs/",
      "/g/logs/latest.log",
      "/g/saves/",
      "/g/saves: loading",
      "/g/broken/",
      "/g/broken: failed",
      "/g/closed/",
      "/g/empty/",
      "/g/empty: empty",
      "/g/readme.txt",
    ]);
  });

  it.each([
    { name: "a file match keeps its folder, case aside", search: "ALPHA", expected: ["/g/mods/", "/g/mods/Alpha.jar", "/g/saves/", "/g/broken/"] },
    { name: "a folder matching by name stays though closed", search: "clos", expected: ["/g/saves/", "/g/broken/", "/g/closed/"] },
    { name: "loading and failed folders stay while nothing else matches", search: "zzz", expected: ["/g/saves/", "/g/broken/"] },
    {
      name: "a matching open folder shows only its matching children",
      search: "log",
      expected: ["/g/logs/", "/g/logs/latest.log", "/g/saves/", "/g/broken/"],
    },
  ])("search: $name", ({ search, expected }) => {
    expect(entriesOf(rows(search))).toEqual(expected);
  });

  it("says under a matching open folder that none of its entries matched", () => {
    expect(shown(rows("empty"))).toEqual(["/g/saves/", "/g/saves: loading", "/g/broken/", "/g/broken: failed", "/g/empty/", "/g/empty: empty"]);
    expect(shown(rows("mods"))).toContain("/g/mods: empty");
  });

  it("gives every entry its place among its folder's entries and their count, renumbered by a search", () => {
    const all = rows("").filter((r) => r.kind === "entry");
    expect(all.map((r) => [r.entry.name, r.posinset, r.setsize])).toEqual([
      ["mods", 1, 7],
      ["Alpha.jar", 1, 2],
      ["beta.jar", 2, 2],
      ["logs", 2, 7],
      ["latest.log", 1, 1],
      ["saves", 3, 7],
      ["broken", 4, 7],
      ["closed", 5, 7],
      ["empty", 6, 7],
      ["readme.txt", 7, 7],
    ]);
    const found = rows("beta").filter((r) => r.kind === "entry");
    expect(found.map((r) => [r.entry.name, r.posinset, r.setsize])).toEqual([
      ["mods", 1, 3],
      ["beta.jar", 1, 1],
      ["saves", 2, 3],
      ["broken", 3, 3],
    ]);
  });

  it("counts a folder read in part by all its entries and says how much is left to read", () => {
    const listings: Record<string, Listing> = { "/g": { entries: [file("/g/a"), file("/g/b")], total: 2001, more: true, loading: false, error: null } };
    const result = rows("", new Set(["/g"]), listings);
    expect(shown(result)).toEqual(["/g/a", "/g/b", "/g: 2 of 2001"]);
    expect(result[0]).toMatchObject({ posinset: 1, setsize: 2001 });
    // A search keeps the line: the rest of the folder is what it waits for.
    expect(shown(rows("zzz", new Set(["/g"]), listings))).toEqual(["/g: 2 of 2001"]);
  });

  it("keeps a file's row from one page to the next while it stands where it stood, and makes a new one where it moved", () => {
    const [a, b, c, sub] = [file("/g/a"), file("/g/b"), file("/g/c"), dir("/g/sub")];
    const firstPage: Record<string, Listing> = { "/g": { entries: [a, b], total: 3, more: true, loading: false, error: null } };
    const before = rows("", new Set(["/g"]), firstPage);
    const after = rows("", new Set(["/g"]), { "/g": loaded(a, b, c) });
    expect(shown(after)).toEqual(["/g/a", "/g/b", "/g/c"]);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).toBe(before[1]);
    // A folder before them moves them a place down: their rows say so.
    const moved = rows("", new Set(["/g"]), { "/g": loaded(sub, a, b, c) });
    expect(moved[1]).not.toBe(after[0]);
    expect(moved[1]).toMatchObject({ key: "/g/a", posinset: 2, setsize: 4 });
    // A search still finds them by a name in any case.
    expect(shown(rows("C", new Set(["/g"]), { "/g": loaded(sub, a, b, c) }))).toEqual(["/g/c"]);
  });

  it("never descends a folder met a second time (a link back to a parent)", () => {
    const listings: Record<string, Listing> = {
      "/g": loaded(dir("/g/a")),
      "/g/a": loaded(dir("/g/a/b"), dir("/g")),
      "/g/a/b": loaded(dir("/g/a"), file("/g/a/b/x.txt")),
    };
    const result = rows("", new Set(["/g", "/g/a", "/g/a/b"]), listings);
    expect(entriesOf(result)).toEqual(["/g/a/", "/g/a/b/", "/g/a/", "/g/a/b/x.txt", "/g/"]);
    expect(result[2]).toMatchObject({ state: "closed", depth: 2 });
  });

  it("reaches only open folders whose parents are open, so the rest can be closed", () => {
    expect([...index(new Set(["/g", "/g/logs", "/g/mods/inner"])).reached].sort()).toEqual(["/g", "/g/logs"]);
  });

  it("reports the root's listing state", () => {
    expect(index(OPEN, { "/g": { loading: false, error: "boom", more: false } })).toMatchObject({ rootState: "failed", rootError: "boom", rows: [] });
    expect(index(OPEN, {}).rootState).toBe("loading");
  });
});

describe("the tree's keys", () => {
  const listings: Record<string, Listing> = {
    "/g": loaded(dir("/g/mods"), dir("/g/closed"), file("/g/readme.txt")),
    "/g/mods": loaded(file("/g/mods/a.jar"), file("/g/mods/b.jar")),
  };
  const tree = rows("", new Set(["/g", "/g/mods"]), listings);
  const at = (path: string) => tree.findIndex((r) => r.kind === "entry" && r.entry.path === path);
  const target = (move: ReturnType<typeof treeKeyMove>) => {
    if (!move) return "nothing";
    if ("toggle" in move) return `toggle ${(tree[move.toggle] as Extract<TreeRow, { kind: "entry" }>).entry.path}`;
    return (tree[move.to] as Extract<TreeRow, { kind: "entry" }>).entry.path;
  };

  it.each([
    { name: "ArrowDown goes into an open folder", from: "/g/mods", key: "ArrowDown", to: "/g/mods/a.jar" },
    { name: "ArrowDown leaves a folder's last entry", from: "/g/mods/b.jar", key: "ArrowDown", to: "/g/closed" },
    { name: "ArrowDown stays on the last row", from: "/g/readme.txt", key: "ArrowDown", to: "/g/readme.txt" },
    { name: "ArrowUp goes to the previous visible row", from: "/g/closed", key: "ArrowUp", to: "/g/mods/b.jar" },
    { name: "ArrowUp stays on the first row", from: "/g/mods", key: "ArrowUp", to: "/g/mods" },
    { name: "ArrowRight opens a closed folder", from: "/g/closed", key: "ArrowRight", to: "toggle /g/closed" },
    { name: "ArrowRight moves into an open folder", from: "/g/mods", key: "ArrowRight", to: "/g/mods/a.jar" },
    { name: "ArrowRight does nothing on a file", from: "/g/readme.txt", key: "ArrowRight", to: "/g/readme.txt" },
    { name: "ArrowLeft closes an open folder", from: "/g/mods", key: "ArrowLeft", to: "toggle /g/mods" },
    { name: "ArrowLeft moves to the parent", from: "/g/mods/b.jar", key: "ArrowLeft", to: "/g/mods" },
    { name: "ArrowLeft stays at the top level", from: "/g/readme.txt", key: "ArrowLeft", to: "/g/readme.txt" },
    { name: "Home goes to the first row", from: "/g/mods/b.jar", key: "Home", to: "/g/mods" },
    { name: "End goes to the last row", from: "/g/mods", key: "End", to: "/g/readme.txt" },
    { name: "another key is no tree key", from: "/g/mods", key: "a", to: "nothing" },
  ])("$name", ({ from, key, to }) => {
    expect(target(treeKeyMove(tree, at(from), key))).toBe(to);
  });

  it("starts from the first row, or the last for End, when no row is active", () => {
    expect(target(treeKeyMove(tree, -1, "ArrowDown"))).toBe("/g/mods");
    expect(target(treeKeyMove(tree, -1, "End"))).toBe("/g/readme.txt");
  });

  it("moves to the parent among the rows a search kept", () => {
    const found = rows("b.jar", new Set(["/g", "/g/mods"]), listings);
    const child = found.findIndex((r) => r.kind === "entry" && r.entry.name === "b.jar");
    const move = treeKeyMove(found, child, "ArrowLeft");
    expect(move && "to" in move ? (found[move.to] as Extract<TreeRow, { kind: "entry" }>).entry.path : "").toBe("/g/mods");
  });
});
