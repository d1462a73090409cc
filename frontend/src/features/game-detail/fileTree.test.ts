import { describe, expect, it } from "vitest";
import { visibleTree, type DirEntry, type Listing, type TreeNode } from "./fileTree";

const dir = (path: string): DirEntry => ({ name: path.split("/").pop()!, path, is_dir: true, size: 0, modified: "" });
const file = (path: string): DirEntry => ({ name: path.split("/").pop()!, path, is_dir: false, size: 1, modified: "" });
const loaded = (...entries: DirEntry[]): Listing => ({ entries, loading: false, error: null });

// Paths of the shown nodes, depth first, folders marked with a trailing slash.
function shown(nodes: TreeNode[], out: string[] = []): string[] {
  for (const n of nodes) {
    out.push(n.entry.is_dir ? `${n.entry.path}/` : n.entry.path);
    shown(n.children ?? [], out);
  }
  return out;
}

const LISTINGS: Record<string, Listing> = {
  "/g": loaded(file("/g/readme.txt"), dir("/g/mods"), dir("/g/logs"), dir("/g/saves"), dir("/g/broken"), dir("/g/closed")),
  "/g/mods": loaded(file("/g/mods/Alpha.jar"), file("/g/mods/beta.jar")),
  "/g/logs": loaded(file("/g/logs/latest.log")),
  "/g/saves": { loading: true, error: null },
  "/g/broken": { loading: false, error: { kind: "denied" } },
};
const OPEN = new Set(["/g", "/g/mods", "/g/logs", "/g/saves", "/g/broken"]);
const tree = (search: string, open: ReadonlySet<string> = OPEN, listings = LISTINGS) => visibleTree("/g", open, (f) => listings[f], search);

describe("the file tree", () => {
  it("lists folders first, then files in the order received", () => {
    expect(tree("").children.map((n) => n.entry.name)).toEqual(["mods", "logs", "saves", "broken", "closed", "readme.txt"]);
  });

  it.each([
    {
      name: "no search shows every opened entry",
      search: "",
      expected: [
        "/g/mods/",
        "/g/mods/Alpha.jar",
        "/g/mods/beta.jar",
        "/g/logs/",
        "/g/logs/latest.log",
        "/g/saves/",
        "/g/broken/",
        "/g/closed/",
        "/g/readme.txt",
      ],
    },
    { name: "a file match keeps its folder, case aside", search: "ALPHA", expected: ["/g/mods/", "/g/mods/Alpha.jar", "/g/saves/", "/g/broken/"] },
    { name: "a folder matching by name stays though closed", search: "clos", expected: ["/g/saves/", "/g/broken/", "/g/closed/"] },
    { name: "loading and failed folders stay while nothing else matches", search: "zzz", expected: ["/g/saves/", "/g/broken/"] },
    {
      name: "a matching open folder shows only its matching children",
      search: "log",
      expected: ["/g/logs/", "/g/logs/latest.log", "/g/saves/", "/g/broken/"],
    },
  ])("search: $name", ({ search, expected }) => {
    expect(shown(tree(search).children)).toEqual(expected);
  });

  it("never descends a folder met a second time (a link back to a parent)", () => {
    const listings: Record<string, Listing> = {
      "/g": loaded(dir("/g/a")),
      "/g/a": loaded(dir("/g/a/b"), dir("/g")),
      "/g/a/b": loaded(dir("/g/a"), file("/g/a/b/x.txt")),
    };
    const open = new Set(["/g", "/g/a", "/g/a/b"]);
    const result = tree("", open, listings);
    expect(shown(result.children)).toEqual(["/g/a/", "/g/a/b/", "/g/a/", "/g/a/b/x.txt", "/g/"]);
    const again = result.children[0].children![0].children![0];
    expect(again.state).toBe("closed");
    expect(again.children).toBeUndefined();
  });

  it("reaches only open folders whose parents are open, so the rest can be closed", () => {
    const open = new Set(["/g", "/g/logs", "/g/mods/inner"]);
    const result = tree("", open);
    expect([...result.reached].sort()).toEqual(["/g", "/g/logs"]);
  });

  it("reports the root's listing state", () => {
    expect(tree("", OPEN, { "/g": { loading: false, error: "boom" } })).toMatchObject({ rootState: "failed", rootError: "boom", children: [] });
    expect(tree("", OPEN, {}).rootState).toBe("loading");
  });
});
