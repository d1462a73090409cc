// The files tab's tree as the rows it draws. The folders the user opened are read in pages (folders
// first, the back end's order); their entries are walked once into an index, in the order shown,
// and a search filters that index without building a tree again. Only the rows in view are drawn.

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: string;
  // Why the program writes, moves and trashes nothing of this name: shown, and left as it is.
  refusal?: string;
}

export interface FilePreview {
  lines: { line: number; text: string }[];
  truncated: boolean;
}

// One page of read_dir_page: `total` counts the folder's entries, `next_offset` is there when
// more follow.
export interface DirPage {
  path: string;
  entries: DirEntry[];
  total: number;
  next_offset?: number;
}

// The entries a folder's pages read in each call.
export const PAGE_SIZE = 2000;

// One open folder as its page queries hold it: the entries of the pages read so far, in order.
export interface Listing {
  entries?: DirEntry[];
  // Every entry of the folder, known once its first page is read.
  total?: number;
  // More pages follow those read.
  more: boolean;
  loading: boolean;
  error: unknown;
  // A page was not read (yet): the pages after it wait.
  ended?: boolean;
}

export type FolderState = "closed" | "loading" | "failed" | "loaded";

// A drawn row: an entry, or under an open folder the line that says it is being read, failed, is
// empty, or holds more than was read yet.
export type TreeRow =
  | {
      kind: "entry";
      key: string;
      entry: DirEntry;
      // The folder whose listing holds the entry.
      folder: string;
      depth: number;
      // Folders only.
      state?: FolderState;
      error?: unknown;
      // The entry's place among the folder's entries (1-based) and their count.
      posinset: number;
      setsize: number;
      // The index of the parent folder's row, -1 at the top.
      parent: number;
    }
  | { kind: "note"; key: string; folder: string; depth: number; state: "loading" | "failed" | "empty"; error: unknown; parent: number }
  | { kind: "more"; key: string; folder: string; depth: number; loaded: number; total: number; error: unknown; parent: number };

export interface TreeIndex {
  rows: TreeRow[];
  rootState: FolderState;
  rootError: unknown;
  rootTotal?: number;
  // The root's pages are not all read.
  rootMore: boolean;
  // The open folders the walk reached (open and not met before).
  reached: Set<string>;
}

// Folders first, then the order the back end gave (its pages already come so).
export function sortEntries(entries: readonly DirEntry[]): DirEntry[] {
  return [...entries.filter((e) => e.is_dir), ...entries.filter((e) => !e.is_dir)];
}

export function folderState(listing: Listing | undefined): FolderState {
  if (!listing || (listing.loading && !listing.entries)) return "loading";
  if (listing.entries) return "loaded";
  return listing.error ? "failed" : "loading";
}

// Each file's row as the last walk made it (see `fileRow` below).
const fileRows = new WeakMap<DirEntry, Extract<TreeRow, { kind: "entry" }>>();

// The names of an index's rows in lower case (empty for the lines that are no entry), worked out
// once a search runs on it, each entry's name once.
const lowerNames = new WeakMap<DirEntry, string>();
const indexNames = new WeakMap<TreeIndex, string[]>();
function namesOf(index: TreeIndex): string[] {
  let names = indexNames.get(index);
  if (names) return names;
  names = index.rows.map((row) => {
    if (row.kind !== "entry") return "";
    let name = lowerNames.get(row.entry);
    if (name === undefined) {
      name = row.entry.name.toLowerCase();
      lowerNames.set(row.entry, name);
    }
    return name;
  });
  indexNames.set(index, names);
  return names;
}

// Walks the open folders from the root. A folder already met on the way (a link back to a parent,
// say) is shown but not descended again.
export function buildTreeIndex(rootPath: string, open: ReadonlySet<string>, listing: (folder: string) => Listing | undefined): TreeIndex {
  const rows: TreeRow[] = [];
  const reached = new Set<string>();
  const seen = new Set<string>([rootPath]);
  // A file's row as the last walk made it, while it stands where it stood: a folder read page by
  // page is walked again for each page, and its rows drawn again only where they changed.
  const fileRow = (entry: DirEntry, folder: string, depth: number, posinset: number, setsize: number, parent: number): TreeRow => {
    const last = fileRows.get(entry);
    if (last && last.folder === folder && last.depth === depth && last.posinset === posinset && last.setsize === setsize && last.parent === parent)
      return last;
    const row = { kind: "entry" as const, key: entry.path, entry, folder, depth, posinset, setsize, parent };
    fileRows.set(entry, row);
    return row;
  };

  // The rows below an open folder: its entries (and theirs), then the line that tells what is left.
  const walk = (folder: string, depth: number, parent: number, top: boolean) => {
    reached.add(folder);
    const current = listing(folder);
    const state = folderState(current);
    const entries = sortEntries(current?.entries ?? []);
    const setsize = Math.max(current?.total ?? entries.length, entries.length);
    entries.forEach((entry, i) => {
      const at = rows.length;
      if (!entry.is_dir) {
        rows.push(fileRow(entry, folder, depth, i + 1, setsize, parent));
        return;
      }
      const firstMeeting = !seen.has(entry.path);
      seen.add(entry.path);
      if (!firstMeeting || !open.has(entry.path)) {
        rows.push({ kind: "entry", key: entry.path, entry, folder, depth, state: "closed", posinset: i + 1, setsize, parent });
        return;
      }
      const inner = listing(entry.path);
      rows.push({
        kind: "entry",
        key: entry.path,
        entry,
        folder,
        depth,
        state: folderState(inner),
        error: inner?.error ?? null,
        posinset: i + 1,
        setsize,
        parent,
      });
      walk(entry.path, depth + 1, at, false);
    });
    if (current?.more || (current?.entries && current.error)) {
      rows.push({
        kind: "more",
        key: `${folder}\u0000more`,
        folder,
        depth,
        loaded: entries.length,
        total: setsize,
        error: current?.error ?? null,
        parent,
      });
    } else if (!top && state !== "loaded") {
      rows.push({
        kind: "note",
        key: `${folder}\u0000note`,
        folder,
        depth,
        state: state === "failed" ? "failed" : "loading",
        error: current?.error ?? null,
        parent,
      });
    } else if (!top && entries.length === 0) {
      rows.push({ kind: "note", key: `${folder}\u0000note`, folder, depth, state: "empty", error: null, parent });
    }
  };

  walk(rootPath, 0, -1, true);
  const root = listing(rootPath);
  return { rows, rootState: folderState(root), rootError: root?.error ?? null, rootTotal: root?.total, rootMore: root?.more ?? false, reached };
}

// The rows a search keeps: a file whose name holds the text; a folder whose name does, or that
// keeps rows below it, or is still being read or failed. An open folder that keeps no entry says
// so. Without a text, every row. One pass backwards over the index marks what is kept, one forwards
// counts each folder's kept entries anew.
export function filterRows(index: TreeIndex, search: string): TreeRow[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return index.rows;
  const { rows } = index;
  const names = namesOf(index);
  const keep = new Uint8Array(rows.length);
  const keptBelow = new Uint8Array(rows.length);
  for (let i = rows.length - 1; i >= 0; i--) {
    const row = rows[i];
    // The line of a folder still being read stays: it is what the search waits for.
    const kept =
      row.kind === "entry"
        ? names[i].includes(needle) ||
          keptBelow[i] === 1 ||
          (row.entry.is_dir && row.state !== undefined && row.state !== "closed" && row.state !== "loaded")
        : row.kind === "more" || row.state !== "empty";
    if (kept) {
      keep[i] = 1;
      if (row.parent >= 0) keptBelow[row.parent] = 1;
    }
  }
  const out: TreeRow[] = [];
  const positions = new Map<number, number>();
  const counts = new Map<number, number>();
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if (keep[i] && row.kind === "entry") counts.set(row.parent, (counts.get(row.parent) ?? 0) + 1);
  }
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if (keep[i]) {
      if (row.kind === "entry") {
        const position = (positions.get(row.parent) ?? 0) + 1;
        positions.set(row.parent, position);
        out.push({ ...row, posinset: position, setsize: counts.get(row.parent) ?? 0 });
      } else out.push(row);
    }
    // A kept open folder with no kept entry below it says that nothing matched.
    if (row.kind === "entry" && keep[i] && row.state === "loaded" && keptBelow[i] === 0) {
      out.push({ kind: "note", key: `${row.entry.path}\u0000note`, folder: row.entry.path, depth: row.depth + 1, state: "empty", error: null, parent: i });
    }
  }
  return out;
}

// The row a tree key moves to from `at` (an index of `rows`, or -1 when none is focused yet), or
// undefined when the key is no tree key. ArrowRight on a closed folder and ArrowLeft on an open one
// ask to toggle it instead ("toggle").
export type TreeMove = { to: number } | { toggle: number };

export function treeKeyMove(rows: readonly TreeRow[], at: number, key: string): TreeMove | undefined {
  const entries: number[] = [];
  rows.forEach((row, i) => {
    if (row.kind === "entry") entries.push(i);
  });
  if (entries.length === 0) return undefined;
  const here = entries.indexOf(at);
  const first = entries[0];
  const last = entries[entries.length - 1];
  if (here < 0) return ["ArrowDown", "ArrowUp", "Home", "End", "ArrowRight", "ArrowLeft"].includes(key) ? { to: key === "End" ? last : first } : undefined;
  const row = rows[at] as Extract<TreeRow, { kind: "entry" }>;
  switch (key) {
    case "ArrowDown":
      return { to: entries[Math.min(here + 1, entries.length - 1)] };
    case "ArrowUp":
      return { to: entries[Math.max(here - 1, 0)] };
    case "Home":
      return { to: first };
    case "End":
      return { to: last };
    case "ArrowRight": {
      if (!row.entry.is_dir) return { to: at };
      if (row.state === "closed") return { toggle: at };
      const child = rows[at + 1];
      return child && child.kind === "entry" && child.folder === row.entry.path ? { to: at + 1 } : { to: at };
    }
    case "ArrowLeft": {
      if (row.entry.is_dir && row.state !== undefined && row.state !== "closed") return { toggle: at };
      return { to: row.depth > 0 ? findParentRow(rows, at) : at };
    }
    default:
      return undefined;
  }
}

// The drawn row of the folder that holds row `at`, found by its path (a row's `parent` counts in the
// whole index, not among the rows a search kept).
function findParentRow(rows: readonly TreeRow[], at: number): number {
  const folder = rows[at].folder;
  for (let i = at - 1; i >= 0; i--) {
    const row = rows[i];
    if (row.kind === "entry" && row.entry.path === folder) return i;
  }
  return at;
}
