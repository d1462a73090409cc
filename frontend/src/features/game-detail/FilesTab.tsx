// The files tab: the game folder and the user roots as lazy trees (one listing per open folder),
// a search over the opened folders, and the selected file's details, text preview and removal
// to the trash through plan review.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, Copy, File, Folder, RefreshCw, Trash2 } from "lucide-react";
import { useEffect, useMemo, useState, type CSSProperties } from "react";
import type { FilePlan } from "../../shared/records/plans";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, withKoreanWords } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { formatBytes, formatDateTime } from "../../shared/lib/format";
import { displayPath } from "../../shared/lib/paths";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { TRASH_REASON_FILE_BROWSER } from "../../shared/i18n/storedTexts";
import { notify } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { refreshAfterPlan, useGame, useUserRoots } from "./api";
import { visibleTree, type DirEntry, type FilePreview, type Listing, type TreeNode } from "./fileTree";
import type { PageActions as TabActions } from "./ModsTab";

// Stored by its key, so that the trash words it in the language in force when it shows it.
export const TRASH_REASON = TRASH_REASON_FILE_BROWSER;
// What the program does not do with an entry whose name it would not write, after the reason.
export const LEFT_AS_IS =
  "Proton 或 Windows 规则下运行的游戏打不开这个名称，所以程序只显示它：不写入、不移动，也不把它移入回收站，含有它的文件夹不能拍快照。";

const directoryKey = (rootPath: string, folder: string) => ["directory", rootPath, folder] as const;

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
                {`${r.name} · ${displayPath(r.path)}`}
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

function RootBrowser({ gameId, rootPath, actions }: { gameId: string; rootPath: string; actions: TabActions }) {
  const client = useQueryClient();
  const [open, setOpen] = useState<Set<string>>(() => new Set([rootPath]));
  const [search, setSearch] = useState("");
  // The selected file and the folder whose listing showed it.
  const [selection, setSelection] = useState<{ entry: DirEntry; folder: string } | null>(null);
  const selected = selection?.entry ?? null;
  const folders = useMemo(() => Array.from(open), [open]);
  const listings = useQueries({
    queries: folders.map((folder) => ({
      queryKey: directoryKey(rootPath, folder),
      queryFn: () => invokeCommand<DirEntry[]>("read_dir", { path: folder }),
      enabled: isDesktop(),
      retry: false,
    })),
  });
  const byFolder = new Map<string, Listing>();
  folders.forEach((folder, i) => {
    const q = listings[i];
    byFolder.set(folder, { entries: q.data, loading: q.isLoading, error: q.error });
  });
  const tree = visibleTree(rootPath, open, (folder) => byFolder.get(folder), search);

  // Open folders the tree no longer reaches are closed; a selected file that left its folder is
  // unselected and its preview dropped.
  const unreachable = folders.filter((f) => !tree.reached.has(f));
  const shownIn = selection ? byFolder.get(selection.folder)?.entries : undefined;
  const selectedGone = selection !== null && shownIn !== undefined && !shownIn.some((e) => e.path === selection.entry.path);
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

  const toggle = (folder: string) =>
    setOpen((old) => {
      const next = new Set(old);
      if (next.has(folder)) next.delete(folder);
      else next.add(folder);
      return next;
    });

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

  const searching = search.trim() !== "";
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
        <FolderBody state={tree.rootState} error={tree.rootError} empty={tree.children.length === 0} searching={searching} />
        <ul className="file-tree" role="tree" aria-label={translate("文件")}>
          {tree.children.map((node) => (
            <TreeRow
              key={node.entry.path}
              node={node}
              folder={rootPath}
              depth={0}
              open={open}
              selected={selected}
              searching={searching}
              onToggle={toggle}
              onSelect={(entry, folder) => setSelection({ entry, folder })}
            />
          ))}
        </ul>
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

// The levels the tree indents one step each (the stylesheet's `--tree-indent` stops there too); from
// the last of them on, a row says its level.
const INDENTED_LEVELS = 5;

function TreeRow(props: {
  node: TreeNode;
  // The folder whose listing holds this node.
  folder: string;
  depth: number;
  open: ReadonlySet<string>;
  selected: DirEntry | null;
  searching: boolean;
  onToggle: (folder: string) => void;
  onSelect: (entry: DirEntry, folder: string) => void;
}) {
  const { node, folder, depth, open, selected, searching, onToggle, onSelect } = props;
  const { entry } = node;
  const isOpen = entry.is_dir && node.state !== "closed" && open.has(entry.path);
  // Each level lies one step further in than its parent, up to the stylesheet's last step; a row
  // from that step on says its level beside its name.
  const level = { "--tree-depth": depth } as CSSProperties;
  return (
    <li role="treeitem" aria-level={depth + 1} aria-expanded={entry.is_dir ? isOpen : undefined} aria-selected={selected?.path === entry.path}>
      <button
        type="button"
        className={`file-row${selected?.path === entry.path ? " file-row-selected" : ""}`}
        style={level}
        onClick={() => (entry.is_dir ? onToggle(entry.path) : onSelect(entry, folder))}
      >
        <span className="file-row-name">
          {depth >= INDENTED_LEVELS ? (
            <span className="file-row-depth" aria-hidden>
              {depth + 1}
            </span>
          ) : null}
          {entry.is_dir ? isOpen ? <ChevronDown aria-hidden /> : <ChevronRight aria-hidden /> : <span className="file-row-spacer" />}
          {entry.is_dir ? <Folder aria-hidden /> : <File aria-hidden />}
          <span className="file-name-text">{withKoreanWords(entry.name)}</span>
          {entry.refusal ? <span className="file-row-refusal">{translate("仅显示")}</span> : null}
        </span>
        <span className="file-row-facts">
          <span className="file-row-size">{entry.is_dir ? "—" : formatBytes(entry.size)}</span>
          <span className="file-row-time">{entry.is_dir || !entry.modified ? "—" : formatDateTime(entry.modified)}</span>
        </span>
      </button>
      {isOpen ? (
        <>
          <div className="file-tree-note" style={{ "--tree-depth": depth + 1 } as CSSProperties}>
            <FolderBody state={node.state ?? "loading"} error={node.error} empty={(node.children ?? []).length === 0} searching={searching} />
          </div>
          <ul role="group">
            {(node.children ?? []).map((child) => (
              <TreeRow key={child.entry.path} {...props} node={child} folder={entry.path} depth={depth + 1} />
            ))}
          </ul>
        </>
      ) : null}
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
            <dd className="file-name-text">{withKoreanWords(entry.name)}</dd>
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
              <span className="file-preview-text">{l.text}</span>
            </li>
          ))}
        </ol>
      ) : null}
      {preview.data?.truncated ? <p className="muted">{translate("内容已截断")}</p> : null}
    </div>
  );
}
