// The files tab's tree, built from the listings of the folders the user opened. Only opened
// folders are listed; the search filters what those listings hold and never lists more.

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

// One folder's listing as its query holds it.
export interface Listing {
  entries?: DirEntry[];
  loading: boolean;
  error: unknown;
}

export type FolderState = "closed" | "loading" | "failed" | "loaded";

export interface TreeNode {
  entry: DirEntry;
  // Folders only: whether the folder is open and what its listing is.
  state?: FolderState;
  error?: unknown;
  children?: TreeNode[];
}

export interface VisibleTree {
  children: TreeNode[];
  rootState: FolderState;
  rootError: unknown;
  // The open folders the walk reached (open and not met before).
  reached: Set<string>;
}

// Folders first, then the order the back end gave.
export function sortEntries(entries: readonly DirEntry[]): DirEntry[] {
  return [...entries.filter((e) => e.is_dir), ...entries.filter((e) => !e.is_dir)];
}

function folderState(listing: Listing | undefined): FolderState {
  if (!listing || (listing.loading && !listing.entries)) return "loading";
  if (listing.entries) return "loaded";
  return listing.error ? "failed" : "loading";
}

// Walks the open folders from the root. A folder already met on the way (a link back to a
// parent, say) is shown but not descended again. With a search text, a file stays when its
// name holds the text; a folder when its name does, or it keeps shown children, or it is still
// loading or failed.
export function visibleTree(rootPath: string, open: ReadonlySet<string>, listing: (folder: string) => Listing | undefined, search: string): VisibleTree {
  const needle = search.trim().toLowerCase();
  const reached = new Set<string>();
  const seen = new Set<string>([rootPath]);
  const matches = (name: string) => needle === "" || name.toLowerCase().includes(needle);

  const walk = (folder: string): { state: FolderState; error: unknown; children: TreeNode[] } => {
    reached.add(folder);
    const current = listing(folder);
    const state = folderState(current);
    const children: TreeNode[] = [];
    for (const entry of sortEntries(current?.entries ?? [])) {
      if (!entry.is_dir) {
        if (matches(entry.name)) children.push({ entry });
        continue;
      }
      const firstMeeting = !seen.has(entry.path);
      seen.add(entry.path);
      if (!firstMeeting || !open.has(entry.path)) {
        if (matches(entry.name)) children.push({ entry, state: "closed" });
        continue;
      }
      const inner = walk(entry.path);
      const keep = matches(entry.name) || inner.children.length > 0 || inner.state === "loading" || inner.state === "failed";
      if (keep) children.push({ entry, ...inner });
    }
    return { state, error: current?.error ?? null, children };
  };

  const root = walk(rootPath);
  return { children: root.children, rootState: root.state, rootError: root.error, reached };
}
