// The files tab: the game folder and the user roots as lazy trees (each open folder read in pages
// as the user scrolls to them, whole while a search runs), a search over the opened folders, and
// the selected file's details, text preview and removal to the trash through plan review.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, Copy, File, Folder, RefreshCw, Trash2 } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useState, useSyncExternalStore, type CSSProperties } from "react";
import type { FilePlan } from "../../shared/records/plans";
import { plainValue } from "../../shared/components/ValueText";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, Value, withKoreanWords } from "../../shared/components/widgets";
import { currentLocale, subscribeLocale } from "../../shared/i18n/localeStore";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { formatBytes, formatDateTime } from "../../shared/lib/format";
import { displayPath } from "../../shared/lib/paths";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { TRASH_REASON_FILE_BROWSER } from "../../shared/i18n/storedTexts";
import { useRecycledRowRef, useWindowedList } from "../../shared/lib/useWindowedList";
import { listSpacer, windowRows } from "../../shared/components/WindowSpacer";
import { notify } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { refreshAfterPlan, useGame, useUserRoots } from "./api";
import { PAGE_SIZE, buildTreeIndex, filterRows, treeKeyMove, type DirEntry, type DirPage, type FilePreview, type Listing, type TreeRow } from "./fileTree";
import type { PageActions as TabActions } from "./ModsTab";

// Stored by its key, so that the trash words it in the language in force when it shows it.
export const TRASH_REASON = TRASH_REASON_FILE_BROWSER;
// What the program does not do with an entry whose name it would not write, after the reason.
export const LEFT_AS_IS =
  "Proton 或 Windows 规则下运行的游戏打不开这个名称，所以程序只显示它：不写入、不移动，也不把它移入回收站，含有它的文件夹不能拍快照。";

const directoryKey = (rootPath: string, folder: string, offset: number) => ["directory", rootPath, folder, offset] as const;

interface Root {
  id: string;
  name: string;
  path: string;
}

export function FilesTab({ gameId, actions }: { gameId: string; actions: TabActions }) {
  const game = useGame(gameId);
  const userRoots = useUserRoots(gameId);
  const roots = useMemo<Root[]>(() => {
    const list: Root[] = [];
    if (game.data?.rootPath) list.push({ id: "", name: translate("游戏目录"), path: game.data.rootPath });
    for (const [id, path] of Object.entries(userRoots.data ?? {})) list.push({ id, name: id, path });
    return list;
  }, [game.data?.rootPath, userRoots.data]);
  const [rootIndex, setRootIndex] = useState(0);
  const root = roots[rootIndex] ?? roots[0];

  if (!root) {
    if (game.isLoading) return <LoadingStatus text={translate("正在读取游戏目录…")} />;
    return <ErrorPanel error={game.error} />;
  }
  return (
    <div className="files-tab">
      {roots.length > 1 ? (
        <label className="field files-root">
          <span className="field-label">{translate("浏览根目录")}</span>
          <select className="select" value={rootIndex} onChange={(e) => setRootIndex(Number(e.target.value))}>
            {roots.map((r, i) => (
              <option key={`${r.id}:${r.path}`} value={i}>
                {plainValue(`${r.name} · ${displayPath(r.path)}`)}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {/* Each root is browsed afresh: its open folders, selection and search. */}
      <RootBrowser key={root.path} gameId={gameId} rootPath={root.path} actions={actions} />
    </div>
  );
}

// The pages each open folder wants read: one at first, more as the user scrolls to the end of what
// was read, every page while a search runs.
function pagesWanted(listing: DirPage | undefined, wanted: number | undefined, searching: boolean): number {
  if (!listing) return 1;
  const all = Math.max(1, Math.ceil(listing.total / PAGE_SIZE));
  return searching ? all : Math.min(all, Math.max(1, wanted ?? 1));
}

function RootBrowser({ gameId, rootPath, actions }: { gameId: string; rootPath: string; actions: TabActions }) {
  const client = useQueryClient();
  const [open, setOpen] = useState<Set<string>>(() => new Set([rootPath]));
  const [search, setSearch] = useState("");
  const [wanted, setWanted] = useState<ReadonlyMap<string, number>>(() => new Map());
  // The selected file and the folder whose listing showed it.
  const [selection, setSelection] = useState<{ entry: DirEntry; folder: string } | null>(null);
  // The row the tree's keys act on, by its key.
  const [active, setActive] = useState<string | null>(null);
  const selected = selection?.entry ?? null;
  const searching = search.trim() !== "";
  const folders = useMemo(() => Array.from(open), [open]);

  // One query per page read of each open folder; a folder's first page says how many follow.
  const pageQueries = folders.flatMap((folder) => {
    const first = client.getQueryData<DirPage>(directoryKey(rootPath, folder, 0));
    const count = pagesWanted(first, wanted.get(folder), searching);
    return Array.from({ length: count }, (_, page) => ({ folder, offset: page * PAGE_SIZE }));
  });
  const pages = useQueries({
    queries: pageQueries.map(({ folder, offset }) => ({
      queryKey: directoryKey(rootPath, folder, offset),
      queryFn: () => invokeCommand<DirPage>("read_dir_page", { path: folder, offset, limit: PAGE_SIZE }),
      enabled: isDesktop(),
      retry: false,
      gcTime: 0,
    })),
  });
  // The tree is walked again only when a page, the open folders or the root changed.
  const signature = pageQueries
    .map(({ folder, offset }, i) => `${folder}\u0000${offset}\u0000${pages[i].status}\u0000${pages[i].dataUpdatedAt}\u0000${pages[i].errorUpdatedAt}`)
    .join("\u0001");
  const index = useMemo(() => {
    // A folder's entries are its pages read one after another; a page not read yet ends them.
    const byFolder = new Map<string, Listing>();
    pageQueries.forEach(({ folder }, i) => {
      const listing = byFolder.get(folder) ?? { entries: undefined, total: undefined, more: false, loading: false, error: null, ended: false };
      byFolder.set(folder, listing);
      if (listing.ended) return;
      const q = pages[i];
      if (q.data) {
        listing.entries = listing.entries ? listing.entries.concat(q.data.entries) : q.data.entries;
        listing.total ??= q.data.total;
        listing.more = q.data.next_offset !== undefined;
        return;
      }
      listing.ended = true;
      listing.loading = q.isLoading;
      listing.error = q.error;
    });
    return buildTreeIndex(rootPath, open, (folder) => byFolder.get(folder));
  }, [signature, rootPath, open]); // eslint-disable-line react-hooks/exhaustive-deps
  const rows = useMemo(() => filterRows(index, search), [index, search]);

  // Open folders the tree no longer reaches are closed; a selected file that left its folder is
  // unselected and its preview dropped.
  const unreachable = folders.filter((f) => !index.reached.has(f));
  const selectedGone =
    selection !== null &&
    index.reached.has(selection.folder) &&
    !pages.some((q) => q.isLoading) &&
    !index.rows.some((r) => r.kind === "entry" && r.entry.path === selection.entry.path);
  useEffect(() => {
    if (unreachable.length > 0) {
      setOpen((old) => {
        const next = new Set(old);
        for (const f of unreachable) next.delete(f);
        return next;
      });
    }
  }, [unreachable.join("\u0000")]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (selectedGone && selection) {
      client.removeQueries({ queryKey: ["file", selection.entry.path] });
      setSelection(null);
    }
  }, [selectedGone]); // eslint-disable-line react-hooks/exhaustive-deps

  const toggle = useCallback(
    (folder: string) =>
      setOpen((old) => {
        const next = new Set(old);
        if (next.has(folder)) next.delete(folder);
        else next.add(folder);
        return next;
      }),
    [],
  );
  // A folder's next page is read once the row after its last read entry comes into view.
  const readOn = useCallback((folder: string, loaded: number) => {
    setWanted((old) => {
      const need = Math.floor(loaded / PAGE_SIZE) + 1;
      if ((old.get(folder) ?? 1) >= need) return old;
      return new Map(old).set(folder, need);
    });
  }, []);
  const choose = useCallback((entry: DirEntry, folder: string) => setSelection({ entry, folder }), []);

  const refresh = () => {
    void client.invalidateQueries({ queryKey: ["directory", rootPath] });
    if (selected) void client.invalidateQueries({ queryKey: ["file", selected.path] });
  };

  const trash = (entry: DirEntry) =>
    actions.run(async () => {
      const plan = await invokeCommand<FilePlan>("trash_paths", {
        request: { paths: [entry.path], game_id: gameId, reason: TRASH_REASON },
      });
      shellStore.reviewPlan(plan, () => {
        refreshAfterPlan(client, gameId);
        void client.invalidateQueries({ queryKey: ["directory", rootPath] });
      });
    });

  const topEntries = rows.some((r) => r.kind === "entry" && r.depth === 0);
  const rootEmpty = !topEntries && !rows.some((r) => r.kind === "more" && r.depth === 0);
  return (
    <div className="files-layout">
      <section className="card files-tree-card">
        <div className="toolbar">
          <input
            className="input"
            type="search"
            value={search}
            placeholder={translate("搜索已展开目录…")}
            aria-label={translate("搜索已展开目录…")}
            onChange={(e) => setSearch(e.target.value)}
          />
          <button type="button" className="button button-outline" onClick={refresh}>
            <RefreshCw aria-hidden />
            {translate("刷新目录")}
          </button>
        </div>
        <MonoText className="files-root-path">{displayPath(rootPath)}</MonoText>
        {index.rootTotal !== undefined ? <p className="muted files-count">{translate("共 {count} 项", { count: index.rootTotal })}</p> : null}
        <FolderBody state={index.rootState} error={index.rootError} empty={rootEmpty} searching={searching} />
        <FileTree
          rows={rows}
          active={active}
          selectedPath={selected?.path ?? null}
          searching={searching}
          onActive={setActive}
          onToggle={toggle}
          onSelect={choose}
          onReadOn={readOn}
        />
      </section>
      <FileDetails entry={selected} actions={actions} onTrash={trash} />
    </div>
  );
}

function FolderBody({ state, error, empty, searching }: { state: string; error: unknown; empty: boolean; searching: boolean }) {
  if (state === "loading") return <LoadingStatus text={translate("正在读取目录…")} />;
  if (state === "failed") return <ErrorPanel error={error} />;
  if (state === "loaded" && empty) {
    return <p className="muted files-empty">{translate(searching ? "没有匹配的文件或文件夹" : "目录中没有可显示的文件")}</p>;
  }
  return null;
}

const rowId = (key: string) => `file-row-${encodeURIComponent(key)}`;

// The tree: one Tab stop (the list itself; the row the keys act on is its active descendant), the
// arrows, Home and End as a tree's keys, Enter and Space to open a folder or choose a file. Only
// the rows in view are drawn; the active row is scrolled into view as the keys move it.
function FileTree(props: {
  rows: readonly TreeRow[];
  active: string | null;
  selectedPath: string | null;
  searching: boolean;
  onActive: (key: string | null) => void;
  onToggle: (folder: string) => void;
  onSelect: (entry: DirEntry, folder: string) => void;
  onReadOn: (folder: string, loaded: number) => void;
}) {
  const { rows, active, selectedPath, searching, onActive, onToggle, onSelect, onReadOn } = props;
  // A big folder is scrolled through by the thousand rows: their elements are reused.
  const windowed = useWindowedList<HTMLUListElement>({
    count: rows.length,
    estimateSize: 34,
    getItemKey: useCallback((i: number) => rows[i].key, [rows]),
    recycle: true,
    alikeRows: "[role=treeitem]",
    activeKey: active,
  });
  const locale = useSyncExternalStore(subscribeLocale, currentLocale);
  const activeIndex = active === null ? -1 : rows.findIndex((r) => r.key === active);
  const activate = useCallback(
    (row: Extract<TreeRow, { kind: "entry" }>) => {
      if (row.entry.is_dir) onToggle(row.entry.path);
      else onSelect(row.entry, row.folder);
    },
    [onToggle, onSelect],
  );
  // One handler for every row, so that a row is drawn again only when its own facts change.
  const pick = useCallback(
    (row: Extract<TreeRow, { kind: "entry" }>) => {
      onActive(row.key);
      activate(row);
    },
    [onActive, activate],
  );
  const onKeyDown = (event: React.KeyboardEvent) => {
    if ((event.key === "Enter" || event.key === " ") && activeIndex >= 0) {
      const row = rows[activeIndex];
      if (row.kind === "entry") {
        event.preventDefault();
        activate(row);
      }
      return;
    }
    const move = treeKeyMove(rows, activeIndex, event.key);
    if (!move) return;
    event.preventDefault();
    if ("toggle" in move) {
      const row = rows[move.toggle];
      if (row.kind === "entry") onToggle(row.entry.path);
      return;
    }
    onActive(rows[move.to].key);
    windowed.scrollToIndex(move.to);
  };
  // A search or a closed folder can take the active row away: the keys then start from the top.
  const activeShown = activeIndex >= 0 ? rows[activeIndex] : undefined;
  return (
    <ul
      ref={windowed.listRef}
      className="file-tree"
      role="tree"
      tabIndex={rows.some((r) => r.kind === "entry") ? 0 : -1}
      aria-label={translate("文件")}
      aria-activedescendant={activeShown ? rowId(activeShown.key) : undefined}
      onKeyDown={onKeyDown}
      onFocus={() => {
        if (!activeShown) {
          const first = rows.find((r) => r.kind === "entry");
          if (first) onActive(first.key);
        }
      }}
    >
      {windowRows(windowed, listSpacer, (item) => {
        const row = rows[item.index];
        if (row.kind === "entry") {
          return (
            <TreeEntry
              index={item.index}
              measure={windowed.measure}
              row={row}
              selected={selectedPath === row.entry.path}
              active={row.key === activeShown?.key}
              locale={locale}
              onPick={pick}
            />
          );
        }
        return <TreeLine index={item.index} measure={windowed.measure} row={row} searching={searching} onReadOn={onReadOn} />;
      })}
    </ul>
  );
}

// The levels the tree indents one step each (the stylesheet's `--tree-indent` stops there too); from
// the last of them on, a row says its level.
const INDENTED_LEVELS = 5;

// The marks and icons of a row, made once: a row drawn again for another entry (as the tree scrolls)
// leaves them be where they are the same.
const OPEN_MARK = <ChevronDown aria-hidden />;
const CLOSED_MARK = <ChevronRight aria-hidden />;
const NO_MARK = <span className="file-row-spacer" />;
const FOLDER_ICON = <Folder aria-hidden />;
const FILE_ICON = <File aria-hidden />;

// The tree keeps the focus; a click on a row moves its active row there.
const keepTreeFocus = (event: React.MouseEvent) => event.preventDefault();

// An entry's row. Drawn again only when its own facts change: a selection or a key touches the
// rows it leaves and the rows it reaches.
const TreeEntry = memo(function TreeEntry(props: {
  index: number;
  measure: (element: Element | null) => void;
  row: Extract<TreeRow, { kind: "entry" }>;
  selected: boolean;
  active: boolean;
  // The page's language: a switch draws the rows again in it.
  locale: string;
  onPick: (row: Extract<TreeRow, { kind: "entry" }>) => void;
}) {
  const { index, measure, row, selected, active, onPick } = props;
  const { entry, depth } = row;
  const measured = useRecycledRowRef(measure, index);
  const isOpen = entry.is_dir && row.state !== undefined && row.state !== "closed";
  // Each level lies one step further in than its parent, up to the stylesheet's last step; a row
  // from that step on says its level beside its name.
  const level = { "--tree-depth": depth } as CSSProperties;
  return (
    <li
      ref={measured}
      data-index={index}
      // Only the active row is named: it is the one the tree's active descendant points to.
      id={active ? rowId(row.key) : undefined}
      role="treeitem"
      aria-level={depth + 1}
      aria-setsize={row.setsize}
      aria-posinset={row.posinset}
      aria-expanded={entry.is_dir ? isOpen : undefined}
      aria-selected={selected}
      onMouseDown={keepTreeFocus}
      onClick={(e) => {
        // The tree is taller than the view: focusing it must not scroll it to its top.
        (e.currentTarget.closest("[role=tree]") as HTMLElement | null)?.focus({ preventScroll: true });
        onPick(row);
      }}
    >
      <div className={`file-row${selected ? " file-row-selected" : ""}${active ? " file-row-active" : ""}`} style={level}>
        <span className="file-row-name">
          {depth >= INDENTED_LEVELS ? (
            <span className="file-row-depth" aria-hidden>
              {depth + 1}
            </span>
          ) : null}
          {entry.is_dir ? (isOpen ? OPEN_MARK : CLOSED_MARK) : NO_MARK}
          {entry.is_dir ? FOLDER_ICON : FILE_ICON}
          <Value className="file-name-text" text={entry.name} />
          {entry.refusal ? <span className="file-row-refusal">{translate("仅显示")}</span> : null}
        </span>
        <span className="file-row-facts">
          <span className="file-row-size">{entry.is_dir ? "—" : formatBytes(entry.size)}</span>
          <span className="file-row-time">{entry.is_dir || !entry.modified ? "—" : formatDateTime(entry.modified)}</span>
        </span>
      </div>
    </li>
  );
});

// The line under an open folder: being read, failed, empty, or more to read (which reads on once it
// is drawn, that is, once the user scrolled to it).
function TreeLine(props: {
  index: number;
  measure: (element: Element | null) => void;
  row: Exclude<TreeRow, { kind: "entry" }>;
  searching: boolean;
  onReadOn: (folder: string, loaded: number) => void;
}) {
  const { index, measure, row, searching, onReadOn } = props;
  const measured = useRecycledRowRef(measure, index);
  const more = row.kind === "more" ? row : null;
  const note = row.kind === "note" ? row : null;
  useEffect(() => {
    if (more && !more.error) onReadOn(more.folder, more.loaded);
  }, [more?.folder, more?.loaded, more?.error]); // eslint-disable-line react-hooks/exhaustive-deps
  const level = { "--tree-depth": row.depth } as CSSProperties;
  return (
    <li ref={measured} data-index={index} role="none" className="file-tree-note" style={level}>
      {more ? (
        <>
          <p className="muted">{translate("已读取 {loaded} / {count} 项", { loaded: more.loaded, count: more.total })}</p>
          {more.error ? <ErrorPanel error={more.error} /> : <LoadingStatus text={translate("正在读取更多条目…")} />}
        </>
      ) : (
        <FolderBody state={note?.state === "empty" ? "loaded" : (note?.state ?? "loading")} error={row.error} empty searching={searching} />
      )}
    </li>
  );
}

function FileDetails({ entry, actions, onTrash }: { entry: DirEntry | null; actions: TabActions; onTrash: (entry: DirEntry) => void }) {
  const copy = async (path: string) => {
    try {
      await navigator.clipboard.writeText(path);
      notify(() => translate("已复制文件路径"), "success");
    } catch {
      notify(() => translate("复制文件路径失败，请重试"), "error");
    }
  };
  return (
    <section className="card files-details" aria-label={translate("文件详情")}>
      <h2 className="card-title">{translate("文件详情")}</h2>
      {!entry ? (
        <p className="muted">{translate("未选择文件")}</p>
      ) : (
        <>
          <dl className="file-facts">
            <dt>{translate("名称")}</dt>
            <dd className="file-name-text">
              <Value text={entry.name} />
            </dd>
            <dt>{translate("文件路径")}</dt>
            <dd>
              <MonoText>{displayPath(entry.path)}</MonoText>
              <button type="button" className="button button-ghost" onClick={() => void copy(displayPath(entry.path))}>
                <Copy aria-hidden />
                {translate("复制文件路径")}
              </button>
            </dd>
            <dt>{translate("大小")}</dt>
            <dd>{formatBytes(entry.size)}</dd>
            <dt>{translate("修改时间")}</dt>
            <dd>{entry.modified ? formatDateTime(entry.modified) : "—"}</dd>
          </dl>
          {entry.refusal ? (
            <div className="files-refusal" role="note">
              <p>{translate(entry.refusal)}</p>
              <p>{translate(LEFT_AS_IS)}</p>
            </div>
          ) : null}
          <div className="card-actions">
            <button
              type="button"
              className="button button-destructive"
              disabled={!actions.writable || actions.busy || entry.refusal !== undefined}
              onClick={() => onTrash(entry)}
            >
              {actions.busy ? <Spinner /> : <Trash2 aria-hidden />}
              {translate("移入回收站")}
            </button>
          </div>
          <FilePreviewPanel path={entry.path} />
        </>
      )}
    </section>
  );
}

function FilePreviewPanel({ path }: { path: string }) {
  const preview = useCommandQuery<FilePreview>(["file", path], "read_file", { path });
  const lines = preview.data?.lines ?? [];
  return (
    <div className="file-preview">
      <h3 className="card-description">{translate("文件预览")}</h3>
      {preview.isLoading ? <LoadingStatus text={translate("正在读取文件…")} /> : null}
      <ErrorPanel error={preview.error} />
      {preview.data && lines.length === 0 ? <p className="muted">{translate("文件为空")}</p> : null}
      {lines.length > 0 ? (
        <ol className="file-preview-lines" aria-label={translate("文件预览")}>
          {lines.map((l) => (
            <li key={l.line} className="file-preview-line">
              <span className="file-preview-number" aria-hidden>
                {l.line}
              </span>
              <span className="file-preview-text">{withKoreanWords(l.text, "layout")}</span>
            </li>
          ))}
        </ol>
      ) : null}
      {preview.data?.truncated ? <p className="muted">{translate("内容已截断")}</p> : null}
    </div>
  );
}
