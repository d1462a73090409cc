import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { GameCandidate, GameRecord, PendingTask, ScanPage } from "../../shared/records/games";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { useCurrentLocale } from "../../shared/lib/localeSync";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests } from "../../shared/stores/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import LibraryPage from "./LibraryPage";

const GAME: GameRecord = {
  id: "g1",
  name: "Alpha",
  platform: "linux",
  rootPath: "/games/alpha",
  adapterSlug: null,
  confidence: 1,
  steamAppId: null,
  installedModCount: 0,
};

function candidate(name: string, patch: Partial<GameCandidate> = {}): GameCandidate {
  return {
    rootPath: `/games/${name}`,
    name,
    platform: "linux",
    status: "unidentified",
    confidence: 0.3,
    suggestedAdapterSlug: null,
    registeredGameId: null,
    sources: [],
    warnings: [],
    ...patch,
  };
}

const page = (candidates: GameCandidate[], nextCursor: string | null = null): ScanPage => ({
  candidates,
  nextCursor,
  directoriesChecked: 3,
  entriesChecked: 9,
  truncated: false,
  warnings: [],
});

// The page and the notices, rendered again when the language changes, as the shell renders them.
function Page() {
  useCurrentLocale();
  return (
    <>
      <LibraryPage />
      <NoticesArea />
    </>
  );
}

function setup(handlers: Record<string, CommandHandler>) {
  const ipc = installIpc({ get_bootstrap_state: () => BOOTSTRAP, list_games: () => [GAME], ...handlers });
  renderWithClient(<Page />);
  return ipc;
}

const scans = (ipc: ReturnType<typeof installIpc>) => ipc.calls.filter((c) => c.command === "scan_games").map((c) => c.args.options);

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

describe("the scan dialog", () => {
  it("drops a page for a replaced token and stops by cancelling the current one", async () => {
    const user = userEvent.setup();
    const first = deferred<ScanPage>();
    let call = 0;
    const ipc = setup({
      scan_games: (args) => {
        const options = args.options as { page: Record<string, unknown> };
        if (options.page.cancel) return page([]);
        return ++call === 1 ? first.promise : page([candidate("fresh")], "cursor-2");
      },
    });
    await user.click(await screen.findByRole("button", { name: "扫描游戏" }));
    await screen.findByText("正在扫描常用位置…");
    await user.type(screen.getByRole("textbox", { name: "输入游戏或游戏库目录的完整路径" }), "/games");
    await user.click(screen.getByRole("button", { name: "扫描此目录" }));
    await screen.findByText("fresh");
    first.resolve(page([candidate("stale")]));
    await user.click(screen.getByRole("button", { name: "停止扫描" }));
    const options = scans(ipc);
    const firstId = (options[0] as { page: { requestId: string } }).page.requestId;
    expect(options[0]).toEqual({ userRoots: [], includeCommonRoots: true, page: { requestId: firstId } });
    expect(options[1]).toEqual({ page: { requestId: firstId, cancel: true } });
    expect(options[2]).toMatchObject({ userRoots: ["/games"], includeCommonRoots: false });
    expect(options[3]).toEqual({ page: { requestId: "cursor-2", cancel: true } });
    expect(screen.queryByText("stale")).toBeNull();
    expect(screen.queryByRole("button", { name: "下一批候选" })).toBeNull();
  });

  it("adds a candidate locally when the catalogue cannot be read and marks a managed folder", async () => {
    const user = userEvent.setup();
    const ipc = setup({
      scan_games: () => page([candidate("beta"), candidate("alpha")]),
      register_game: (args) => ({ ...GAME, id: "g2", name: "Beta", rootPath: args.directory }),
    });
    await user.click(await screen.findByRole("button", { name: "扫描游戏" }));
    const list = await screen.findByRole("list", { name: "候选游戏" });
    const beta = (await within(list).findByText("beta")).closest("li")!;
    const alpha = within(list).getByText("Alpha").closest("li")!;
    expect(within(alpha).getByRole("button", { name: "管理中" })).toBeDisabled();
    expect(within(beta).getByRole("button", { name: "仅添加本地" })).toBeInTheDocument();
    await user.click(within(beta).getByRole("button", { name: "添加" }));
    await screen.findByText("已将「Beta」添加到游戏库");
    expect(ipc.calls.find((c) => c.command === "register_game")?.args).toEqual({
      directory: "/games/beta",
      adapterSlug: null,
      fromDiscovery: true,
    });
    expect(await within(beta).findByRole("button", { name: "管理中" })).toBeDisabled();
  });
});

describe("the pending tasks gate", () => {
  const task = (status: string): PendingTask => ({
    id: "txn_1",
    kind: "transaction",
    status,
    title: "快照 <b>",
    summary: "快照 <b>",
    detail: null,
    paths: ["/games/alpha"],
    canResolve: true,
    resolutionHint: null,
    planId: "txn_1",
  });

  it.each([
    ["a planned task resolves at once", "planned", "待执行", false],
    ["an approved task asks again first", "approved", "已批准，待执行", true],
  ])("%s, then the game can be removed", async (_name, status, word, twice) => {
    const user = userEvent.setup();
    let tasks = [task(status)];
    const ipc = setup({
      list_game_conflicts: () => tasks,
      resolve_game_conflict: () => {
        tasks = [];
        return null;
      },
      remove_game: () => null,
    });
    await user.click(await screen.findByRole("button", { name: "更多操作" }));
    await user.click(screen.getByRole("menuitem", { name: "移除" }));
    const dialog = await screen.findByRole("dialog");
    expect(await within(dialog).findByText(word)).toBeInTheDocument();
    expect(within(dialog).getByText("移除前需处理的任务")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "移除" })).toBeDisabled();
    await user.click(within(dialog).getByRole("button", { name: "解除" }));
    if (twice) {
      expect(ipc.calls.some((c) => c.command === "resolve_game_conflict")).toBe(false);
      await user.click(within(dialog).getByRole("button", { name: "确认解除" }));
    }
    await screen.findByText("已解除待处理任务");
    expect(ipc.calls.find((c) => c.command === "resolve_game_conflict")?.args).toEqual({
      gameId: "g1",
      change: "remove",
      conflictId: "txn_1",
      confirmApproved: twice,
    });
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "移除" })).toBeEnabled());
    await user.click(within(dialog).getByRole("button", { name: "移除" }));
    await screen.findByText("已从游戏库移除");
  });

  it("words each task's planned operations in the page's language and again after a switch", async () => {
    // The details as the back end sends them: a plan's counted operations, after a text of the
    // program's own, and a plan it could not read.
    const details: [string, string, string][] = [
      [
        "计划操作：新建目录 (mkdir) ×1、复制 (copy) ×2",
        "Planned operations: New folder (mkdir) ×1, Copy (copy) ×2",
        "Geplante Vorgänge: Ordner anlegen (mkdir) ×1, Kopieren (copy) ×2",
      ],
      [
        "移入回收站；计划操作：移动 (move) ×3",
        "Move to trash; planned operations: Move (move) ×3",
        "In den Papierkorb verschieben; geplante Vorgänge: Verschieben (move) ×3",
      ],
      ["计划类型：files", "Plan type: files", "Plantyp: files"],
    ];
    applyLocaleState({ locale: "en", effective_locale: "en" });
    const user = userEvent.setup();
    setup({ list_game_conflicts: () => details.map(([detail], i) => ({ ...task("planned"), id: `txn_${i}`, detail })) });
    await user.click(await screen.findByRole("button", { name: "More operations" }));
    await user.click(screen.getByRole("menuitem", { name: "Remove" }));
    const dialog = await screen.findByRole("dialog");
    await within(dialog).findByText("Tasks to settle before removal");
    for (const button of within(dialog).getAllByRole("button", { name: "View" })) await user.click(button);
    for (const [, english] of details) expect(within(dialog).getByText(english)).toBeInTheDocument();
    act(() => void applyLocaleState({ locale: "de", effective_locale: "de" }));
    for (const [, english, german] of details) {
      expect(within(dialog).getByText(german)).toBeInTheDocument();
      expect(within(dialog).queryByText(english)).toBeNull();
    }
  });
});

describe("the game cards", () => {
  it("launch a game, and show a failure above the grid", async () => {
    const user = userEvent.setup();
    let fail = false;
    setup({
      launch_game: () => {
        if (fail) throw { key: "error.raw", args: {}, message: "启动程序必须位于该游戏的已登记根目录内" };
        return null;
      },
    });
    expect(await screen.findByText("linux · 0 个 Mod")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "启动游戏" }));
    await screen.findByText("已发出启动请求");
    fail = true;
    await user.click(screen.getByRole("button", { name: "启动游戏" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("启动程序必须位于该游戏的已登记根目录内");
  });

  it("edit a game's launch program through the file dialog without a filter off Windows", async () => {
    const user = userEvent.setup();
    const ipc = setup({
      "plugin:dialog|open": () => "/games/alpha/run.sh",
      update_game: (args) => ({ ...GAME, name: args.name as string, metadata: { launchPath: args.launchPath as string } }),
    });
    await user.click(await screen.findByRole("button", { name: "更多操作" }));
    await user.click(screen.getByRole("menuitem", { name: "编辑" }));
    await user.click(await screen.findByRole("button", { name: "选择" }));
    await waitFor(() => expect(screen.getByDisplayValue("/games/alpha/run.sh")).toBeInTheDocument());
    expect(ipc.calls.find((c) => c.command === "plugin:dialog|open")?.args).toEqual({
      options: { title: "选择游戏启动程序", defaultPath: "/games/alpha" },
    });
    await user.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("已保存游戏设置");
    expect(ipc.calls.find((c) => c.command === "update_game")?.args).toEqual({ id: "g1", name: "Alpha", launchPath: "/games/alpha/run.sh" });
  });
});

describe("the adapter dialog's cloud search", () => {
  const catalogue = {
    games: [
      {
        name: "Alpha",
        slug: "alpha",
        aliases: [],
        steamAppId: "400",
        plugins: [{ id: "1", releaseId: "10", name: "Alpha Adapter", slug: "alpha-cloud", version: "2.0.0", platforms: ["linux"] }],
      },
    ],
  };

  it.each<[string, { enabled: boolean; validated: boolean }, boolean]>([
    ["an enabled, validated package is selected on return", { enabled: true, validated: true }, true],
    ["a disabled package is not, and the user is told where to check it", { enabled: false, validated: true }, false],
    ["an unvalidated package is not either", { enabled: true, validated: false }, false],
  ])("%s", async (_name, state, selected) => {
    const user = userEvent.setup();
    const installed = { slug: "alpha-cloud", name: "Alpha Adapter", version: "2.0.0", ...state };
    const ipc = setup({
      list_games: () => [{ ...GAME, steamAppId: "400" }],
      list_plugins: () => [installed],
      list_game_conflicts: () => [],
      list_manager_plugin_games: () => catalogue,
      get_manager_plugin_display: () => ({ coverUrl: null }),
    });
    await user.click(await screen.findByRole("button", { name: "更多操作" }));
    await user.click(screen.getByRole("menuitem", { name: "选择适配包" }));
    await user.click(await screen.findByRole("button", { name: "查找云端插件" }));
    expect(await screen.findByText("为「Alpha」查找云端适配包。")).toBeInTheDocument();
    // The game's Steam id is the first query.
    expect(screen.getByRole("searchbox", { name: "游戏名、别名、slug、Steam App ID" })).toHaveValue("400");
    expect(screen.getByRole("searchbox", { name: "游戏名、别名、slug、Steam App ID" })).toHaveFocus();
    await user.click(await screen.findByRole("button", { name: "返回并选择此适配包" }));
    const select = await screen.findByRole("combobox", { name: "游戏适配包" });
    const note = "请在插件中心确认 alpha-cloud 已启用并通过验证，再绑定到游戏。";
    if (selected) {
      expect(select).toHaveValue("alpha-cloud");
      expect(screen.queryByText(note)).toBeNull();
    } else {
      expect(select).toHaveValue("");
      expect(screen.getByText(note)).toBeInTheDocument();
    }
    expect(ipc.calls.some((c) => c.command === "install_manager_plugin")).toBe(false);
  });
});
