import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PlanReviewDialog } from "../../shared/components/PlanReviewDialog";
import type { FilePlan } from "../../shared/records/plans";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler, type FakeIpc } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import type { DiagnosticReport } from "./diagnosis";
import type { DirEntry } from "./fileTree";
import GameDetailPage from "./GameDetailPage";

const GAME = {
  id: "g1",
  name: "Sample Game",
  platform: "linux",
  rootPath: "/games/sample",
  adapterSlug: "sample",
  confidence: 1,
  steamAppId: null,
  installedModCount: 0,
};
const PLAN: FilePlan = { id: "p1", summary: "plan summary", total_bytes: 0, entries: [] } as unknown as FilePlan;
const NAME = "<img src=x onerror=alert(1)>.txt";
const dir = (path: string): DirEntry => ({ name: path.split("/").pop()!, path, is_dir: true, size: 0, modified: "" });
const file = (path: string, size = 12): DirEntry => ({ name: path.split("/").pop()!, path, is_dir: false, size, modified: "2026-01-02T03:04:05+00:00" });

function setup(handlers: Record<string, CommandHandler> = {}) {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    get_game: () => GAME,
    list_installs: () => [],
    list_mod_library: () => [],
    list_mod_tags: () => [],
    list_snapshots: () => [],
    list_user_roots: () => ({}),
    list_user_root_choices: () => ({ roots: [], startFolder: null }),
    ...handlers,
  });
  shellStore.selectGame("g1");
  const view = renderWithClient(
    <>
      <GameDetailPage />
      <PlanReviewDialog />
      <NoticesArea />
    </>,
  );
  return { ipc, ...view };
}

const callsOf = (ipc: FakeIpc, command: string) => ipc.calls.filter((c) => c.command === command).map((c) => c.args);

async function openTab(name: string) {
  const user = userEvent.setup();
  await screen.findByRole("heading", { name: "Sample Game" });
  await user.click(screen.getByRole("tab", { name }));
  return user;
}

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

// read_dir_page over fixed listings: a page of the listing and the count of all of it.
function pagedDir(listings: Record<string, DirEntry[]>): CommandHandler {
  return (args) => {
    const all = listings[args.path as string] ?? [];
    const offset = (args.offset as number) ?? 0;
    const limit = (args.limit as number) ?? 2000;
    const entries = all.slice(offset, offset + limit);
    return { path: args.path, entries, total: all.length, ...(offset + limit < all.length ? { next_offset: offset + limit } : {}) };
  };
}
const rowNamed = (name: string | RegExp) => screen.getByRole("treeitem", { name });
const findRowNamed = (name: string | RegExp) => screen.findByRole("treeitem", { name });
const readPaths = (ipc: FakeIpc) => callsOf(ipc, "read_dir_page").map((a) => `${a.path as string}@${a.offset as number}`);

describe("the files tab", () => {
  const listings: Record<string, DirEntry[]> = {
    "/games/sample": [dir("/games/sample/logs"), file(`/games/sample/${NAME}`)],
    "/games/sample/logs": [file("/games/sample/logs/latest.log")],
  };
  const readDir = pagedDir(listings);
  const nameLike = new RegExp(NAME.replace(/[()]/g, "\\$&"));

  it("lists a folder only once it is opened, and previews a file as numbered text", async () => {
    const { ipc } = setup({
      read_dir_page: readDir,
      read_file: () => ({
        lines: [
          { line: 1, text: "<i>first</i>" },
          { line: 2, text: "second" },
        ],
        truncated: true,
      }),
    });
    const user = await openTab("文件");
    expect(await screen.findByText(NAME)).toBeInTheDocument();
    expect(callsOf(ipc, "read_dir_page")).toEqual([{ path: "/games/sample", offset: 0, limit: 2000 }]);
    expect(screen.getByText("未选择文件")).toBeInTheDocument();
    expect(screen.getByText("共 2 项")).toBeInTheDocument();

    await user.click(rowNamed(/logs/));
    expect(await screen.findByText("latest.log")).toBeInTheDocument();
    expect(readPaths(ipc)).toEqual(["/games/sample@0", "/games/sample/logs@0"]);

    await user.click(rowNamed(nameLike));
    const preview = await screen.findByRole("list", { name: "文件预览" });
    expect(
      within(preview)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["1<i>first</i>", "2second"]);
    expect(document.querySelector("img, i")).toBeNull();
    expect(screen.getByText("内容已截断")).toBeInTheDocument();
    expect(callsOf(ipc, "read_file")).toEqual([{ path: `/games/sample/${NAME}` }]);

    // Closing the folder of the selected file keeps the selection and its preview.
    await user.click(rowNamed(/latest\.log/));
    const details = screen.getByRole("region", { name: "文件详情" });
    expect(await within(details).findByText("latest.log")).toBeInTheDocument();
    await user.click(rowNamed(/^logs/));
    expect(screen.queryByRole("treeitem", { name: /latest\.log/ })).toBeNull();
    expect(within(details).getByText("latest.log")).toBeInTheDocument();
    expect(within(details).getByRole("list", { name: "文件预览" })).toBeInTheDocument();
  });

  it("sends the file to the trash with snake_case keys and refreshes the tree after approval", async () => {
    let trashed = false;
    const { ipc } = setup({
      read_dir_page: (args) => (trashed ? pagedDir({ "/games/sample": [dir("/games/sample/logs")] })(args) : readDir(args)),
      read_file: () => ({ lines: [], truncated: false }),
      trash_paths: () => PLAN,
      apply_plan: () => {
        trashed = true;
        return { id: "p1" };
      },
    });
    const user = await openTab("文件");
    await user.click(await findRowNamed(nameLike));
    expect(await screen.findByText("文件为空")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "移入回收站" }));
    expect(callsOf(ipc, "trash_paths")).toEqual([{ request: { paths: [`/games/sample/${NAME}`], game_id: "g1", reason: "trash.reason.file_browser" } }]);
    await user.click(await screen.findByRole("button", { name: "批准并执行" }));
    await waitFor(() => expect(screen.queryByText(NAME)).toBeNull());
    expect(await screen.findByText("未选择文件")).toBeInTheDocument();
  });

  it("lists an entry whose name the program would not write, says why in the page's language and offers no trash", async () => {
    const reason = '名称含有 Windows 不允许的字符（< > : " / \\ | ? * 或控制字符）';
    const odd: DirEntry = { ...file("/games/sample/notes: 1.txt"), refusal: reason };
    const { ipc } = setup({
      read_dir_page: pagedDir({ "/games/sample": [odd, file("/games/sample/plain.txt")] }),
      read_file: () => ({ lines: [{ line: 1, text: "mine" }], truncated: false }),
    });
    const user = await openTab("文件");
    const row = await findRowNamed(/notes: 1\.txt/);
    expect(within(row).getByText("仅显示")).toBeInTheDocument();
    expect(within(rowNamed(/plain\.txt/)).queryByText("仅显示")).toBeNull();

    await user.click(row);
    const details = screen.getByRole("region", { name: "文件详情" });
    const note = await within(details).findByRole("note");
    expect(note).toHaveTextContent(reason);
    expect(within(details).getByRole("button", { name: "移入回收站" })).toBeDisabled();
    // The file itself is still read: only writing, moving and the trash are left out.
    expect(await within(details).findByRole("list", { name: "文件预览" })).toBeInTheDocument();

    act(() => applyLocaleState({ locale: "en", effective_locale: "en" }));
    expect(
      await within(details).findByText('The name holds a character Windows does not allow (< > : " / \\ | ? * or a control character)'),
    ).toBeInTheDocument();
    expect(within(row).getByText("Shown only")).toBeInTheDocument();
    expect(callsOf(ipc, "trash_paths")).toEqual([]);

    await user.click(rowNamed(/plain\.txt/));
    expect(within(details).queryByRole("note")).toBeNull();
    expect(within(details).getByRole("button", { name: "Move to trash" })).toBeEnabled();
  });

  it("copies the selected file's path, and the refresh reads the opened folders and the preview again", async () => {
    const { ipc } = setup({ read_dir_page: readDir, read_file: () => ({ lines: [{ line: 1, text: "x" }], truncated: false }) });
    const user = await openTab("文件");
    await user.click(await findRowNamed(/logs/));
    await user.click(await findRowNamed(/latest\.log/));
    await screen.findByRole("list", { name: "文件预览" });
    await user.click(screen.getByRole("button", { name: "复制文件路径" }));
    expect(await screen.findByText("已复制文件路径")).toBeInTheDocument();
    expect(await navigator.clipboard.readText()).toBe("/games/sample/logs/latest.log");

    await user.click(screen.getByRole("button", { name: "刷新目录" }));
    await waitFor(() => expect(callsOf(ipc, "read_file")).toHaveLength(2));
    await waitFor(() => expect(callsOf(ipc, "read_dir_page")).toHaveLength(4));
    expect(new Set(readPaths(ipc))).toEqual(new Set(["/games/sample@0", "/games/sample/logs@0"]));
  });

  it("offers the user roots beside the game folder", async () => {
    const { ipc } = setup({ list_user_roots: () => ({ saves: "/home/u/saves" }), read_dir_page: readDir });
    const user = await openTab("文件");
    const select = await screen.findByRole("combobox", { name: "浏览根目录" });
    await user.selectOptions(select, "1");
    await waitFor(() => expect(readPaths(ipc)).toContain("/home/u/saves@0"));
    expect(await screen.findByText("目录中没有可显示的文件")).toBeInTheDocument();
  });

  // 2,001 entries: one past a page of the back end, and far more rows than the window draws.
  const BIG = Array.from({ length: 2001 }, (_, i) => file(`/games/sample/t${String(i).padStart(5, "0")}.dds`));

  it("draws only the rows in view of a folder past one page, and says how many entries it holds", async () => {
    const { ipc } = setup({ read_dir_page: pagedDir({ "/games/sample": BIG }) });
    await openTab("文件");
    expect(await screen.findByText("t00000.dds")).toBeInTheDocument();
    expect(screen.getByText("共 2,001 项")).toBeInTheDocument();
    const tree = screen.getByRole("tree", { name: "文件" });
    const drawn = within(tree).getAllByRole("treeitem");
    expect(drawn.length).toBeLessThan(100);
    expect(drawn[0]).toHaveAttribute("aria-setsize", "2001");
    expect(drawn[0]).toHaveAttribute("aria-posinset", "1");
    // Only the first page is read until the user scrolls to its end.
    expect(readPaths(ipc)).toEqual(["/games/sample@0"]);
  });

  it("keeps the tree's active row drawn while the user scrolls far from it, and moves its keys on from there", async () => {
    setup({ read_dir_page: pagedDir({ "/games/sample": BIG }) });
    const user = await openTab("文件");
    await screen.findByText("t00000.dds");
    const tree = screen.getByRole("tree", { name: "文件" });
    const activeRow = () => document.getElementById(tree.getAttribute("aria-activedescendant") ?? "");
    act(() => tree.focus());
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(activeRow()).toHaveTextContent("t00002.dds");
    act(() => document.documentElement.scrollTo({ top: 1500 * 30 }));
    // The window is far down the folder (its rows estimated until drawn).
    await waitFor(() => expect(Number(within(tree).getAllByRole("treeitem").at(-1)?.getAttribute("aria-posinset"))).toBeGreaterThan(1200));
    // The active row is still there for a screen reader, in its place in the tree.
    expect(activeRow()).toHaveTextContent("t00002.dds");
    expect(activeRow()).toHaveAttribute("aria-posinset", "3");
    expect(activeRow()).toHaveAttribute("aria-setsize", "2001");
    expect(within(tree).getAllByRole("treeitem").length).toBeLessThan(100);
    expect(Array.from(tree.children).every((child) => child.getAttribute("role") === "treeitem" || child.getAttribute("role") === "none")).toBe(true);
    await user.keyboard("{ArrowDown}");
    expect(activeRow()).toHaveTextContent("t00003.dds");
    await waitFor(() => expect(document.documentElement.scrollTop).toBeLessThan(100 * 30));
    expect(rowNamed(/t00004\.dds/)).toBeInTheDocument();
  });

  it("shows each entry of a big folder in the rows it already drew as it scrolls, and its keys follow", async () => {
    const halfPage = BIG.slice(0, 1500);
    setup({ read_dir_page: pagedDir({ "/games/sample": halfPage }) });
    const user = await openTab("文件");
    await screen.findByText("t00000.dds");
    const tree = screen.getByRole("tree", { name: "文件" });
    const drawnRows = () => within(tree).getAllByRole("treeitem");
    const before = new Set(drawnRows());
    act(() => document.documentElement.scrollTo({ top: 30 * 1000 }));
    await waitFor(() => expect(Number(drawnRows()[0].getAttribute("aria-posinset"))).toBeGreaterThan(900));
    const after = drawnRows();
    expect(screen.queryByText("t00000.dds")).toBeNull();
    // The rows now in view are the elements drawn at the top, each showing its own entry; only the
    // window's growth (the top has no rows above it to draw) takes new ones.
    expect(after.length).toBeGreaterThan(before.size);
    expect(after.filter((row) => !before.has(row))).toHaveLength(after.length - before.size);
    for (const row of after) {
      const index = Number(row.getAttribute("aria-posinset")) - 1;
      expect(row).toHaveTextContent(`t${String(index).padStart(5, "0")}.dds`);
    }
    // Back at the top, and down near the end, it draws as many rows as it drew at its widest: not
    // one element is made anew or taken out.
    const widest = new Set(after);
    const sameRows = () => {
      const rows = drawnRows();
      expect(rows).toHaveLength(widest.size);
      expect(rows.filter((row) => !widest.has(row))).toEqual([]);
    };
    act(() => document.documentElement.scrollTo({ top: 0 }));
    await waitFor(() => expect(drawnRows()[0]).toHaveAttribute("aria-posinset", "1"));
    sameRows();
    act(() => document.documentElement.scrollTo({ top: 30 * 1480 }));
    await waitFor(() => expect(within(tree).getByText("t01499.dds")).toBeInTheDocument());
    sameRows();
    // The tree's keys act on the entry, whichever element shows it.
    act(() => tree.focus());
    await user.keyboard("{End}");
    const active = () => document.getElementById(tree.getAttribute("aria-activedescendant") ?? "");
    await waitFor(() => expect(active()).toHaveTextContent("t01499.dds"));
    await user.keyboard("{ArrowUp}");
    expect(active()).toHaveTextContent("t01498.dds");
    expect(active()).toHaveAttribute("aria-posinset", "1499");
  });

  it("takes the rows not drawn yet to be as tall as those drawn, so the list is as long as its rows", async () => {
    setup({ read_dir_page: pagedDir({ "/games/sample": BIG.slice(0, 1500) }) });
    await openTab("文件");
    await screen.findByText("t00000.dds");
    const tree = screen.getByRole("tree", { name: "文件" });
    const drawn = within(tree).getAllByRole("treeitem");
    const last = Number(drawn[drawn.length - 1].getAttribute("data-index"));
    // Rows are a line tall here (30 px), not the 34 px first guessed.
    const below = tree.lastElementChild as HTMLElement;
    expect(below).toHaveClass("window-spacer");
    expect(parseFloat(below.style.height)).toBe((1499 - last) * 30);
  });

  it("lets a closed folder's entries go and reads them again when it is opened again", async () => {
    const { ipc } = setup({ read_dir_page: pagedDir(listings) });
    const user = await openTab("文件");
    await user.click(await findRowNamed(/^logs/));
    expect(await findRowNamed(/latest\.log/)).toBeInTheDocument();
    await user.click(rowNamed(/^logs/));
    await waitFor(() => expect(screen.queryByText("latest.log")).toBeNull());
    await user.click(rowNamed(/^logs/));
    expect(await findRowNamed(/latest\.log/)).toBeInTheDocument();
    expect(readPaths(ipc).filter((read) => read === "/games/sample/logs@0")).toHaveLength(2);
  });

  it("reads a folder on past its first page for a search, and finds its last entry", async () => {
    const { ipc } = setup({ read_dir_page: pagedDir({ "/games/sample": BIG }) });
    const user = await openTab("文件");
    await screen.findByText("t00000.dds");
    await user.type(screen.getByRole("searchbox", { name: "搜索已展开目录…" }), "t02000");
    expect(await findRowNamed(/t02000\.dds/)).toHaveAttribute("aria-posinset", "1");
    expect(readPaths(ipc)).toEqual(["/games/sample@0", "/games/sample@2000"]);
    expect(within(screen.getByRole("tree")).getAllByRole("treeitem")).toHaveLength(1);
  });

  it("answers the tree's keys from its one Tab stop", async () => {
    const { ipc } = setup({ read_dir_page: readDir, read_file: () => ({ lines: [{ line: 1, text: "x" }], truncated: false }) });
    const user = await openTab("文件");
    await screen.findByText(NAME);
    const tree = screen.getByRole("tree", { name: "文件" });
    const activeName = () => document.getElementById(tree.getAttribute("aria-activedescendant") ?? "")?.textContent ?? "";
    // One Tab stop: the tree, never its rows.
    expect(
      within(tree)
        .getAllByRole("treeitem")
        .every((row) => !row.matches("[tabindex], button, a")),
    ).toBe(true);
    act(() => tree.focus());
    expect(activeName()).toMatch(/^logs/);

    await user.keyboard("{ArrowRight}");
    expect(await findRowNamed(/latest\.log/)).toBeInTheDocument();
    expect(rowNamed(/^logs/)).toHaveAttribute("aria-expanded", "true");
    expect(activeName()).toMatch(/^logs/);
    await user.keyboard("{ArrowRight}");
    expect(activeName()).toMatch(/^latest\.log/);
    await user.keyboard("{ArrowDown}");
    expect(activeName()).toContain(NAME);
    await user.keyboard("{Home}");
    expect(activeName()).toMatch(/^logs/);
    await user.keyboard("{End}");
    expect(activeName()).toContain(NAME);
    await user.keyboard("{ArrowUp}");
    expect(activeName()).toMatch(/^latest\.log/);
    await user.keyboard("{Enter}");
    const details = screen.getByRole("region", { name: "文件详情" });
    expect(await within(details).findByText("latest.log")).toBeInTheDocument();
    expect(rowNamed(/^latest\.log/)).toHaveAttribute("aria-selected", "true");
    await user.keyboard("{ArrowLeft}");
    expect(activeName()).toMatch(/^logs/);
    await user.keyboard("{ArrowLeft}");
    await waitFor(() => expect(screen.queryByRole("treeitem", { name: /latest\.log/ })).toBeNull());
    expect(rowNamed(/^logs/)).toHaveAttribute("aria-expanded", "false");
    expect(document.activeElement).toBe(tree);
    expect(readPaths(ipc)).toEqual(["/games/sample@0", "/games/sample/logs@0"]);
  });
});

describe("the snapshots tab", () => {
  it("previews a new snapshot and a restore through plan review", async () => {
    const snapshot = { id: "s1", label: "before mods", file_count: 3, total_size: 1536, created_at: "2026-01-02T03:04:05Z" };
    let snapshots: unknown[] = [];
    const { ipc } = setup({
      list_snapshots: () => snapshots,
      snapshot_create: () => [snapshot, PLAN],
      restore_snapshot: () => ({ ...PLAN, id: "p2" }),
      apply_plan: () => {
        snapshots = [snapshot];
        return { id: "p1" };
      },
    });
    const user = await openTab("快照");
    expect(await screen.findByText("尚无快照")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "预览创建快照" })).toBeDisabled();
    await user.type(screen.getByRole("textbox", { name: "快照名称" }), "before mods");
    await user.click(screen.getByRole("button", { name: "预览创建快照" }));
    expect(callsOf(ipc, "snapshot_create")).toEqual([{ gameId: "g1", label: "before mods" }]);
    await user.click(await screen.findByRole("button", { name: "批准并执行" }));
    const row = (await screen.findByText("before mods", { selector: "td bdi" })).closest("tr")!;
    expect(within(row).getByText("3")).toBeInTheDocument();
    expect(within(row).getByText("1.5 KiB")).toBeInTheDocument();
    await user.click(within(row).getByRole("button", { name: "恢复预览" }));
    expect(callsOf(ipc, "restore_snapshot")).toEqual([{ gameId: "g1", snapshotId: "s1" }]);
    expect(await screen.findByText("事务 p2")).toBeInTheDocument();
  });
});

const REPORT = (patch: Partial<DiagnosticReport> = {}): DiagnosticReport => ({
  status: "findings",
  causes: [{ summary: "first cause", basis: "observed" }],
  unknowns: [],
  repairSuggestions: [],
  evidence: [{ file: "\\\\?\\C:\\Games\\x\\latest.log", line: 7, text: "<b>boom</b>" }],
  logs: { files: [], nextCursor: null },
  ...patch,
});

describe("the diagnostics tab", () => {
  it("pages a diagnosis, and a result arriving after the stop is dropped while the shown report stays", async () => {
    const second = deferred<DiagnosticReport>();
    const { ipc } = setup({
      diagnose_game: (args) => {
        const page = (args.options as { page: Record<string, unknown> }).page;
        if (page.cancel) return null;
        if ("requestId" in page) return REPORT({ logs: { files: [], nextCursor: "cursor-1" } });
        return second.promise;
      },
    });
    const user = await openTab("诊断");
    expect(screen.getByText("尚未运行诊断")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    expect(await screen.findByText("已发现诊断线索")).toBeInTheDocument();
    expect(screen.getByText("first cause")).toBeInTheDocument();
    expect(screen.getByText("C:\\Games\\x\\latest.log:7")).toBeInTheDocument();
    expect(screen.getByText("<b>boom</b>")).toBeInTheDocument();
    const first = callsOf(ipc, "diagnose_game")[0] as { gameId: string; options: { page: { requestId: string } } };
    expect(first.gameId).toBe("g1");
    expect(Object.keys(first.options)).toEqual(["page"]);
    expect(first.options.page.requestId).toMatch(/^[0-9a-f-]{36}$/);

    await user.click(screen.getByRole("button", { name: "下一批诊断" }));
    const callIndex = ipc.calls.length - 1;
    expect(callsOf(ipc, "diagnose_game")[1]).toEqual({ gameId: "g1", options: { page: { cursor: "cursor-1" } } });
    await user.click(screen.getByRole("button", { name: "停止诊断" }));
    expect(callsOf(ipc, "diagnose_game")[2]).toEqual({ gameId: "g1", options: { page: { requestId: "cursor-1", cancel: true } } });

    // The page for the stopped cursor arrives only now; every step after it is a settled promise.
    await act(async () => {
      second.resolve(REPORT({ causes: [{ summary: "late cause", basis: "heuristic" }] }));
      await (ipc.invoke as unknown as { mock: { results: { value: Promise<unknown> }[] } }).mock.results[callIndex].value;
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    expect(screen.queryByText("late cause")).toBeNull();
    expect(screen.getByText("first cause")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "停止诊断" })).toBeNull();
  });

  it("stops the run and clears the report when the encoding changes, and sends the fallback on the next run", async () => {
    const { ipc } = setup({
      diagnose_game: (args) => {
        const page = (args.options as { page: Record<string, unknown> }).page;
        return page.cancel ? null : REPORT({ logs: { files: [], nextCursor: "cursor-1" } });
      },
    });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    expect(await screen.findByText("first cause")).toBeInTheDocument();
    await user.selectOptions(screen.getByRole("combobox", { name: "日志编码" }), "gbk");
    expect(screen.queryByText("first cause")).toBeNull();
    expect(screen.getByText("尚未运行诊断")).toBeInTheDocument();
    expect(callsOf(ipc, "diagnose_game")[1]).toEqual({ gameId: "g1", options: { page: { requestId: "cursor-1", cancel: true } } });
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    await screen.findByText("first cause");
    const third = callsOf(ipc, "diagnose_game")[2] as { options: Record<string, unknown> };
    expect(third.options.legacyLogEncoding).toBe("gbk");
  });

  it("cancels the current token when the page is left", async () => {
    const { ipc, unmount } = setup({
      diagnose_game: (args) =>
        (args.options as { page: { cancel?: boolean } }).page.cancel ? null : REPORT({ logs: { files: [], nextCursor: "cursor-9" } }),
    });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    await screen.findByText("first cause");
    unmount();
    expect(callsOf(ipc, "diagnose_game").at(-1)).toEqual({ gameId: "g1", options: { page: { requestId: "cursor-9", cancel: true } } });
  });

  it("shows the file read states with their labels and cut names", async () => {
    const files = [
      {
        file: "a".repeat(121),
        kind: "log",
        status: "denied",
        encoding: "e".repeat(33),
        truncated: true,
        continued: false,
        continues: true,
        notes: ["note"],
      },
      { file: null, kind: "load_order", status: "weird", encoding: null, truncated: false, continued: true, continues: false, notes: [] },
    ];
    setup({ diagnose_game: () => REPORT({ status: "unknown", logs: { files, nextCursor: null } }) });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    expect(await screen.findByText("未确认故障原因")).toBeInTheDocument();
    expect(screen.getByText("文件读取状态（2）")).toBeInTheDocument();
    const states = document.querySelectorAll(".file-state");
    expect(states[0].textContent).toBe(`${"a".repeat(120)}… · 日志 · 拒绝读取 · ${"e".repeat(32)}… · 已截断 · 未读完note`);
    expect(states[1].textContent).toBe("未命名文件 · 加载顺序 · 读取状态未知 · 续读");
  });

  it("shows the report's fixed texts in the language in force", async () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    setup({
      diagnose_game: () =>
        REPORT({
          causes: [{ summary: "日志提示加载器或模组加载失败；可能有其他根因，未执行程序验证", basis: "heuristic" }],
          unknowns: ["证据受到文件、字节、行数或目录项上限限制；未检查部分内容。"],
        }),
    });
    const user = await openTab("Diagnostics");
    await user.click(screen.getByRole("button", { name: "Start diagnosis" }));
    expect(await screen.findByText("Diagnostic leads found")).toBeInTheDocument();
    expect(
      screen.getByText("The log suggests the loader or a mod failed to load; there may be another root cause, and no program check was run"),
    ).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "The evidence was limited by file, byte, line or folder-entry limits; part of the content was not checked.",
    );
  });

  const SECTIONS: Partial<DiagnosticReport> = {
    fabricStartup: {
      status: "selection_reported",
      file: "logs/latest.log",
      modifiedAt: "2026-01-02T03:04:05+00:00",
      gameVersion: "1.20.1",
      loaderVersion: "0.15.7",
      startupLine: 1,
      selectionLine: 2,
      failureLine: null,
      declaredCount: 3,
      mods: [
        { id: "alpha", version: "1.0", line: 3, nested: false },
        { id: "<i>beta</i>", version: "2.0", line: 4, nested: true },
      ],
      omittedCount: 1,
    },
    fabricDisk: {
      directory: "mods/",
      status: "scanned",
      jars: [
        {
          file: "alpha.jar",
          metadataStatus: "present",
          id: "alpha",
          version: "1.0",
          ownership: "recorded",
          logRelation: { status: "exact", line: 3, version: "1.0" },
        },
        {
          file: "<b>x</b>.jar",
          metadataStatus: "invalid",
          id: null,
          version: null,
          ownership: "unrecorded",
          logRelation: { status: "version_differs", line: 4, version: "2.1" },
        },
      ],
    },
    bethesdaPlugins: {
      status: "partial",
      plugins: [
        {
          name: "Foo.esp",
          path: "Data/Foo.esp",
          enabled: true,
          listLine: 2,
          loadOrder: 1,
          headerStatus: "parsed",
          masters: ["Base.esm", "Extra.esm"],
          missingMasters: ["Base.esm"],
          unlistedMasters: ["Extra.esm"],
          disabledMasters: [],
          mastersAfterPlugin: [],
          notes: ["主文件未出现在当前 Plugins.txt；可能由其他配置、VFS 或游戏内置规则提供，未判定为故障。"],
        },
      ],
      notes: ["只读取 Plugins.txt 中声明且启用的 Data/*.esp|*.esm|*.esl；不扫描归档、BSA/BA2、MO2/VFS 或其他目录。"],
    },
  };
  const textsOf = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

  it("shows the Fabric start-up, Fabric disk and Bethesda sections of a report", async () => {
    setup({ diagnose_game: () => REPORT(SECTIONS) });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    const startup = (await screen.findByRole("heading", { name: "Fabric 启动证据" })).closest("section")!;
    expect(within(startup).getByText("日志记录了 Mod 选择清单")).toBeInTheDocument();
    expect(within(startup).getByText("1.20.1")).toBeInTheDocument();
    expect(within(startup).getByText("0.15.7")).toBeInTheDocument();
    expect(within(startup).getByText("logs/latest.log:1")).toBeInTheDocument();
    expect(within(startup).getByText(/清单第 2 行/)).toBeInTheDocument();
    // The selected mods are drawn once their list is opened.
    expect(within(startup).queryByText("<i>beta</i>")).toBeNull();
    await user.click(within(startup).getByText("启动时选中的 Mod (2)"));
    expect(await within(startup).findByText("<i>beta</i>")).toBeInTheDocument();
    expect(within(startup).getByText("内嵌")).toBeInTheDocument();
    expect(within(startup).getByText("日志声明 3 项 · 已省略 1 项")).toBeInTheDocument();

    const disk = screen.getByRole("heading", { name: "Fabric 磁盘证据" }).closest("section")!;
    expect(within(disk).getByText("磁盘 JAR 对照（2）")).toBeInTheDocument();
    expect(textsOf(".jar-row")).toEqual([
      "alpha.jar · alpha · 1.0 · 有启用记录 · ID 与版本一致 · 第 3 行",
      "<b>x</b>.jar · 归档或元数据不受支持 · 无对应启用记录 · 日志版本不同 (2.1) · 第 4 行",
    ]);

    const plugins = screen.getByRole("heading", { name: "Bethesda 插件头证据" }).closest("section")!;
    expect(within(plugins).getByText("证据不完整")).toBeInTheDocument();
    expect(within(plugins).getByText("已检查 1 个启用插件")).toBeInTheDocument();
    expect(within(plugins).getByText("发现 1 个缺失主文件")).toBeInTheDocument();
    expect(textsOf(".plugin-row .master-chips > *")).toEqual(["Base.esm", "Extra.esm · 未列出"]);
    expect(within(plugins).getByText(/Plugins.txt 第 2 行 · 启用顺序 #1 · 缺少主文件/)).toBeInTheDocument();
    // Names and log texts are text, never markup.
    expect(document.querySelector(".diagnostics-tab b, .diagnostics-tab i, section b, section i")).toBeNull();
  });

  it("draws only the rows in view of a report of 2,000 selected mods, JARs and plug-ins, and reaches the last of each", async () => {
    const many = <T,>(make: (i: number) => T) => Array.from({ length: 2000 }, (_, i) => make(i));
    const base = SECTIONS as Required<Pick<DiagnosticReport, "fabricStartup" | "fabricDisk" | "bethesdaPlugins">>;
    setup({
      diagnose_game: () =>
        REPORT({
          fabricStartup: { ...base.fabricStartup, mods: many((i) => ({ id: `mod-${i}`, version: "1.0", line: i + 3, nested: false })), omittedCount: 0 },
          fabricDisk: { ...base.fabricDisk, jars: many((i) => ({ ...base.fabricDisk.jars[0], file: `jar-${i}.jar` })) },
          bethesdaPlugins: { ...base.bethesdaPlugins, plugins: many((i) => ({ ...base.bethesdaPlugins.plugins[0], name: `Plugin-${i}.esp` })) },
        }),
    });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    const startup = (await screen.findByRole("heading", { name: "Fabric 启动证据" })).closest("section")!;
    await user.click(within(startup).getByText("启动时选中的 Mod (2000)"));
    await within(startup).findByText("mod-0");
    const jarRows = () => [...document.querySelectorAll(".jar-row")];
    const pluginRows = () => [...document.querySelectorAll(".plugin-row")];
    const modRows = () => within(startup).getAllByRole("row").slice(1);
    for (const rows of [jarRows(), pluginRows(), modRows()]) {
      expect(rows.length).toBeGreaterThan(5);
      expect(rows.length).toBeLessThan(100);
    }
    expect(jarRows()[0]).toHaveAttribute("aria-setsize", "2000");
    expect(pluginRows()[0]).toHaveAttribute("aria-posinset", "1");
    expect(within(startup).getByRole("table")).toHaveAttribute("aria-rowcount", "2001");

    act(() => document.documentElement.scrollTo({ top: 10_000_000 }));
    expect(await screen.findByText("jar-1999.jar")).toBeInTheDocument();
    expect(screen.getByText("Plugin-1999.esp").closest("li")).toHaveAttribute("aria-posinset", "2000");
    expect(within(startup).getByText("mod-1999").closest("tr")).toHaveAttribute("aria-rowindex", "2001");
    expect(screen.queryByText("jar-0.jar")).toBeNull();
    for (const rows of [jarRows(), pluginRows(), modRows()]) expect(rows.length).toBeLessThan(100);
  });

  it("shows the plug-in check's fixed notes in the language in force", async () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    setup({ diagnose_game: () => REPORT(SECTIONS) });
    const user = await openTab("Diagnostics");
    await user.click(screen.getByRole("button", { name: "Start diagnosis" }));
    expect(
      await screen.findByText(
        "Only the Data/*.esp|*.esm|*.esl files that Plugins.txt declares and enables are read; archives, BSA/BA2, MO2/VFS and other folders are not scanned.",
      ),
    ).toBeInTheDocument();
    expect(
      screen.getByText(
        "The master is not in the current Plugins.txt; it may come from another configuration, a VFS or the game's built-in rules, and is not treated as a fault.",
      ),
    ).toBeInTheDocument();
  });

  it("previews a repair through plan_file_ops", async () => {
    const ops = [{ op: "mkdir", dst: "/games/sample/mods" }];
    const { ipc } = setup({
      diagnose_game: () =>
        REPORT({ repairSuggestions: [{ description: "make the folder", fileOpsInput: { ops, summary: "fix" } }, { description: "read only" }] }),
      plan_file_ops: () => PLAN,
    });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    expect(await screen.findByText("read only")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "预览修复" })).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "预览修复" }));
    expect(callsOf(ipc, "plan_file_ops")).toEqual([{ operations: ops, summary: "fix" }]);
    expect(await screen.findByText("事务 p1")).toBeInTheDocument();
  });

  it("adds a user root chosen from the adapter's list, the picker starting in the game's prefix", async () => {
    let roots: Record<string, string> = {};
    const prefix = "/home/u/.steam/steam/steamapps/compatdata/489830/pfx/drive_c/users/steamuser";
    const { ipc } = setup({
      list_user_roots: () => roots,
      list_user_root_choices: () => ({
        roots: [
          { id: "plugins", hints: ["%LOCALAPPDATA%/Skyrim Special Edition"], notes: "" },
          { id: "saves", hints: ["Documents/My Games/Skyrim Special Edition/Saves"], notes: "" },
        ],
        startFolder: prefix,
      }),
      "plugin:dialog|open": () => `${prefix}/AppData/Local/Skyrim Special Edition`,
      register_user_root: (args) => {
        roots = { [args.rootId as string]: args.directory as string };
        return null;
      },
    });
    const user = await openTab("诊断");
    const select = await screen.findByRole("combobox", { name: "适配包目录 ID" });
    expect(await within(select).findAllByRole("option")).toHaveLength(2);
    expect(screen.getByText("%LOCALAPPDATA%/Skyrim Special Edition")).toBeInTheDocument();
    await user.selectOptions(select, "saves");
    expect(screen.getByText("Documents/My Games/Skyrim Special Edition/Saves")).toBeInTheDocument();
    await user.selectOptions(select, "plugins");
    await user.click(screen.getByRole("button", { name: "选择目录…" }));
    expect(callsOf(ipc, "plugin:dialog|open")).toEqual([{ options: { title: "选择用户管理目录", directory: true, defaultPath: prefix } }]);
    expect(screen.getByRole("textbox", { name: "本机目录完整路径" })).toHaveValue(`${prefix}/AppData/Local/Skyrim Special Edition`);
    await user.click(screen.getByRole("button", { name: "添加目录" }));
    expect(callsOf(ipc, "register_user_root")).toEqual([{ gameId: "g1", rootId: "plugins", directory: `${prefix}/AppData/Local/Skyrim Special Edition` }]);
    expect(await screen.findByText("用户目录已添加")).toBeInTheDocument();
  });

  it("says so when the adapter declares no user root", async () => {
    setup();
    await openTab("诊断");
    expect(await screen.findByText("适配包未声明用户管理目录")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "选择目录…" })).toBeDisabled();
  });
});
