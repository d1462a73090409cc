import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PlanReviewDialog } from "../../components/PlanReviewDialog";
import type { FilePlan } from "../../components/planTypes";
import { applyLocaleState } from "../../i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shell/notices";
import { resetShellStoreForTests, shellStore } from "../../shell/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler, type FakeIpc } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import type { DiagnosticReport } from "./diagnosis";
import type { DirEntry } from "./fileTree";
import GameDetailPage from "./GameDetailPage";

const GAME = { id: "g1", name: "Sample Game", platform: "linux", rootPath: "/games/sample", adapterSlug: "sample", confidence: 1, steamAppId: null, installedModCount: 0 };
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

describe("the files tab", () => {
  const listings: Record<string, DirEntry[]> = {
    "/games/sample": [file(`/games/sample/${NAME}`), dir("/games/sample/logs")],
    "/games/sample/logs": [file("/games/sample/logs/latest.log")],
  };
  const readDir: CommandHandler = (args) => listings[args.path as string] ?? [];

  it("lists a folder only once it is opened, and previews a file as numbered text", async () => {
    const { ipc } = setup({
      read_dir: readDir,
      read_file: () => ({ lines: [{ line: 1, text: "<i>first</i>" }, { line: 2, text: "second" }], truncated: true }),
    });
    const user = await openTab("文件");
    expect(await screen.findByText(NAME)).toBeInTheDocument();
    expect(callsOf(ipc, "read_dir")).toEqual([{ path: "/games/sample" }]);
    expect(screen.getByText("未选择文件")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: /logs/ }));
    expect(await screen.findByText("latest.log")).toBeInTheDocument();
    expect(callsOf(ipc, "read_dir")).toEqual([{ path: "/games/sample" }, { path: "/games/sample/logs" }]);

    await user.click(screen.getByRole("button", { name: new RegExp(NAME.replace(/[()]/g, "\\$&")) }));
    const preview = await screen.findByRole("list", { name: "文件预览" });
    expect(within(preview).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["1<i>first</i>", "2second"]);
    expect(document.querySelector("img, i")).toBeNull();
    expect(screen.getByText("内容已截断")).toBeInTheDocument();
    expect(callsOf(ipc, "read_file")).toEqual([{ path: `/games/sample/${NAME}` }]);

    // Closing the folder of the selected file keeps the selection and its preview.
    await user.click(screen.getByRole("button", { name: /latest\.log/ }));
    const details = screen.getByRole("region", { name: "文件详情" });
    expect(await within(details).findByText("latest.log")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: /^logs/ }));
    expect(screen.queryByRole("button", { name: /latest\.log/ })).toBeNull();
    expect(within(details).getByText("latest.log")).toBeInTheDocument();
    expect(within(details).getByRole("list", { name: "文件预览" })).toBeInTheDocument();
  });

  it("sends the file to the trash with snake_case keys and refreshes the tree after approval", async () => {
    let trashed = false;
    const { ipc } = setup({
      read_dir: (args) => (trashed ? [dir("/games/sample/logs")] : readDir(args)),
      read_file: () => ({ lines: [], truncated: false }),
      trash_paths: () => PLAN,
      apply_plan: () => {
        trashed = true;
        return { id: "p1" };
      },
    });
    const user = await openTab("文件");
    await user.click(await screen.findByRole("button", { name: new RegExp(NAME.replace(/[()]/g, "\\$&")) }));
    expect(await screen.findByText("文件为空")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "移入回收站" }));
    expect(callsOf(ipc, "trash_paths")).toEqual([
      { request: { paths: [`/games/sample/${NAME}`], game_id: "g1", reason: "用户从文件浏览器移除" } },
    ]);
    await user.click(await screen.findByRole("button", { name: "批准并执行" }));
    await waitFor(() => expect(screen.queryByText(NAME)).toBeNull());
    expect(await screen.findByText("未选择文件")).toBeInTheDocument();
  });

  it("offers the user roots beside the game folder", async () => {
    const { ipc } = setup({ list_user_roots: () => ({ saves: "/home/u/saves" }), read_dir: readDir });
    const user = await openTab("文件");
    const select = await screen.findByRole("combobox", { name: "浏览根目录" });
    await user.selectOptions(select, "1");
    await waitFor(() => expect(callsOf(ipc, "read_dir")).toContainEqual({ path: "/home/u/saves" }));
    expect(await screen.findByText("目录中没有可显示的文件")).toBeInTheDocument();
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
    const row = (await screen.findByText("before mods", { selector: "td" })).closest("tr")!;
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
      diagnose_game: (args) => ((args.options as { page: { cancel?: boolean } }).page.cancel ? null : REPORT({ logs: { files: [], nextCursor: "cursor-9" } })),
    });
    const user = await openTab("诊断");
    await user.click(screen.getByRole("button", { name: "开始诊断" }));
    await screen.findByText("first cause");
    unmount();
    expect(callsOf(ipc, "diagnose_game").at(-1)).toEqual({ gameId: "g1", options: { page: { requestId: "cursor-9", cancel: true } } });
  });

  it("shows the file read states with their labels and cut names", async () => {
    const files = [
      { file: "a".repeat(121), kind: "log", status: "denied", encoding: "e".repeat(33), truncated: true, continued: false, continues: true, notes: ["note"] },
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
    expect(screen.getByText("The log suggests the loader or a mod failed to load; there may be another root cause, and no program check was run")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("The evidence was limited by file, byte, line or folder-entry limits; part of the content was not checked.");
  });

  it("previews a repair through plan_file_ops", async () => {
    const ops = [{ op: "mkdir", dst: "/games/sample/mods" }];
    const { ipc } = setup({
      diagnose_game: () => REPORT({ repairSuggestions: [{ description: "make the folder", fileOpsInput: { ops, summary: "fix" } }, { description: "read only" }] }),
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

  it("adds a user root and lists it", async () => {
    let roots: Record<string, string> = {};
    const { ipc } = setup({
      list_user_roots: () => roots,
      register_user_root: (args) => {
        roots = { [args.rootId as string]: args.directory as string };
        return null;
      },
    });
    const user = await openTab("诊断");
    await user.type(screen.getByRole("textbox", { name: "适配包目录 ID" }), "saves");
    await user.type(screen.getByRole("textbox", { name: "本机目录完整路径" }), "/home/u/saves");
    await user.click(screen.getByRole("button", { name: "添加目录" }));
    expect(callsOf(ipc, "register_user_root")).toEqual([{ gameId: "g1", rootId: "saves", directory: "/home/u/saves" }]);
    expect(await screen.findByText("用户目录已添加")).toBeInTheDocument();
    expect(await screen.findByText("/home/u/saves")).toBeInTheDocument();
  });
});
