import { useQueryClient } from "@tanstack/react-query";
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent, { type UserEvent } from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  agentEventStore,
  buildModRequest,
  operationRegistry,
  PendingApprovalButton,
  replayConversation,
  resetAgentEventsForTests,
  useAgentSync,
  resetOperationsForTests,
} from "../agent";
import { PlanReviewDialog } from "../../shared/components/PlanReviewDialog";
import type { FilePlan } from "../../shared/records/plans";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { useCurrentLocale } from "../../shared/lib/localeSync";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { turn } from "../../test/agentEvents";
import { deferred, installIpc, removeIpc, type CommandHandler, type FakeIpc } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import GameDetailPage from "./GameDetailPage";
import type { InstallRecord, LibraryEntry, ModTag } from "./rows";

const GAME = {
  id: "g1",
  name: "Sample Game",
  platform: "linux",
  rootPath: "/games/sample",
  adapterSlug: "sample",
  confidence: 1,
  steamAppId: null,
  installedModCount: 1,
};
const entry = (artifactId: string, patch: Partial<LibraryEntry> = {}): LibraryEntry => ({
  artifactId,
  gameId: "g1",
  name: `Archive ${artifactId}`,
  version: "1.0",
  filename: `${artifactId}.zip`,
  sourceId: "local",
  ...patch,
});
const record = (id: string, status: string, artifactId?: string, patch: Partial<InstallRecord> = {}): InstallRecord => ({
  id,
  gameId: "g1",
  name: `Mod ${id}`,
  version: "1.0",
  status,
  fileCount: 2,
  source: "local",
  metadata: artifactId ? { libraryEntryId: artifactId } : null,
  tagIds: [],
  installedAt: "2026-01-02T03:04:05Z",
  ...patch,
});
const SETTINGS = { model: "m", base_url: "http://127.0.0.1:1/v1", permission_mode: "request_approval" };
const PREFERENCES = { model: null, reasoning_effort: null, permission_mode: "request_approval" };

interface World {
  installs: InstallRecord[];
  library: LibraryEntry[];
  tags: ModTag[];
  settings: Record<string, unknown>;
}

function setup(world: Partial<World>, handlers: Record<string, CommandHandler> = {}, agentSync = false) {
  const state: World = { installs: [], library: [], tags: [], settings: SETTINGS, ...world };
  let conversations = 0;
  let turns = 0;
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    get_game: () => GAME,
    list_installs: () => state.installs,
    list_mod_library: () => state.library,
    list_mod_tags: () => state.tags,
    list_snapshots: () => [],
    list_user_roots: () => ({}),
    get_settings: () => state.settings,
    get_composer_preferences: () => PREFERENCES,
    create_conversation: (args) => ({ id: `c${++conversations}`, title: args.title }),
    start_turn: () => `t${++turns}`,
    replay_agent_events: () => [],
    ...handlers,
  });
  shellStore.selectGame("g1");
  const view = renderWithClient(<Page agentSync={agentSync} />);
  return { ipc, state, ...view };
}

// The shell's agent machinery, the operation supervisor among it.
function AgentSync() {
  useAgentSync(useQueryClient());
  return null;
}

// The page, rendered again when the language changes, as the shell renders it.
function Page({ agentSync }: { agentSync: boolean }) {
  useCurrentLocale();
  return (
    <>
      {agentSync ? <AgentSync /> : null}
      <PendingApprovalButton />
      <GameDetailPage />
      <PlanReviewDialog />
      <NoticesArea />
    </>
  );
}

const callsOf = (ipc: FakeIpc, command: string) => ipc.calls.filter((c) => c.command === command).map((c) => c.args);
const rowOf = (name: string) => screen.getByText(name, { selector: ".mod-name-text" }).closest("tr")!;
const notice = () => screen.findByRole("status");

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  resetOperationsForTests();
  resetAgentEventsForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

describe("the frame", () => {
  it("asks for a game when none is selected and leads back to the library", async () => {
    installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    renderWithClient(<GameDetailPage />);
    expect(screen.getByText("尚未选择游戏")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole("button", { name: "返回游戏库" }));
    expect(shellStore.get().view).toBe("library");
  });

  it("shows the game with its platform and mod count, and four tabs with mods first", async () => {
    setup({});
    expect(await screen.findByRole("heading", { name: "Sample Game" })).toBeInTheDocument();
    expect(screen.getByText("linux · 已安装 1 个 Mod")).toBeInTheDocument();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Mod 管理", "文件", "快照", "诊断"]);
    expect(screen.getByRole("tab", { name: "Mod 管理" })).toHaveAttribute("aria-selected", "true");
    expect(await screen.findByText("暂无 Mod")).toBeInTheDocument();
  });

  it("sets names from the back end as text, never as markup", async () => {
    setup({ library: [entry("a1", { name: "<img src=x onerror=alert(1)>" })] });
    expect(await screen.findByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(document.querySelector("img[src=x]")).toBeNull();
  });
});

describe("failed loads", () => {
  it("keep the page from writing until both lists are read again", async () => {
    const user = userEvent.setup();
    let fail = true;
    setup(
      { library: [entry("a1")] },
      {
        list_installs: () => {
          if (fail) throw { key: "error.db", args: { detail: "locked" }, message: "数据库错误: locked" };
          return [];
        },
        list_mod_tags: () => {
          throw { key: "error.db", args: { detail: "locked" }, message: "数据库错误: locked" };
        },
      },
    );
    const reload = await screen.findByRole("button", { name: "刷新 Mod 列表" });
    expect(screen.getByRole("button", { name: "重新读取标签" })).toBeInTheDocument();
    expect(screen.queryByRole("switch", { name: "Archive a1" })).toBeNull();
    fail = false;
    await user.click(reload);
    expect(await screen.findByRole("switch", { name: "Archive a1" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "刷新 Mod 列表" })).toBeNull();
  });
});

describe("the switch", () => {
  it("installs an archive through a new agent turn carrying the exact mod request, binding it to the game first", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ library: [entry("a1", { gameId: null })] }, { bind_mod_library_entry: () => entry("a1") });
    await user.click(await screen.findByRole("switch", { name: "Archive a1" }));
    await waitFor(() => expect(callsOf(ipc, "start_turn")).toHaveLength(1));
    expect(callsOf(ipc, "bind_mod_library_entry")).toEqual([{ gameId: "g1", artifactId: "a1" }]);
    expect(callsOf(ipc, "create_conversation")).toEqual([{ gameId: "g1", category: "install", title: "安装 Mod：Archive a1" }]);
    const { content, origin } = buildModRequest("install", [{ gameId: "g1", artifactId: "a1" }], false);
    expect(callsOf(ipc, "start_turn")[0]).toEqual({
      request: { conversationId: "c1", content, model: null, permissionMode: "request_approval", reasoningEffort: null },
      origin,
    });
    expect(await within(rowOf("Archive a1")).findByText("安装中…")).toBeInTheDocument();
    expect(Object.values(operationRegistry.get())).toMatchObject([
      { kind: "install", artifactId: "a1", status: "running", conversationId: "c1", turnId: "t1" },
    ]);
  });

  it("uninstalls an installed record and names the conversation after it", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "installed", "a1")], library: [entry("a1")] });
    const toggle = await screen.findByRole("switch", { name: "Mod i1" });
    expect(toggle).toHaveAttribute("title", "使用 Agent 卸载");
    await user.click(toggle);
    expect(await within(rowOf("Mod i1")).findByText("卸载中…")).toBeInTheDocument();
    expect(callsOf(ipc, "create_conversation")).toEqual([{ gameId: "g1", category: "uninstall", title: "卸载 Mod：Mod i1" }]);
    expect(callsOf(ipc, "start_turn")[0].origin).toEqual({
      kind: "mod_request",
      version: 1,
      action: "uninstall",
      batch: false,
      targets: [{ gameId: "g1", installId: "i1" }],
    });
  });

  it("reuses the conversation of an attempt whose turn did not start", async () => {
    const user = userEvent.setup();
    let refuse = true;
    const { ipc } = setup(
      { library: [entry("a1")] },
      {
        start_turn: () => {
          if (refuse) throw { key: "error.conflict", args: {}, message: "会话正忙" };
          return "t9";
        },
      },
    );
    await user.click(await screen.findByRole("switch", { name: "Archive a1" }));
    expect(await screen.findByText("Archive a1：无法启动 Agent：会话正忙")).toBeInTheDocument();
    expect(operationRegistry.get()).toEqual({});
    refuse = false;
    await user.click(screen.getByRole("switch", { name: "Archive a1" }));
    expect(await within(rowOf("Archive a1")).findByText("安装中…")).toBeInTheDocument();
    expect(callsOf(ipc, "create_conversation")).toHaveLength(1);
    expect(callsOf(ipc, "start_turn").map((a) => (a.request as { conversationId: string }).conversationId)).toEqual(["c1", "c1"]);
  });

  it("refuses an archive bound to another game", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "uninstalled", "a1")], library: [entry("a1", { gameId: "g2" })] });
    await user.click(await screen.findByRole("switch", { name: "Mod i1" }));
    expect(await screen.findByText("Mod i1：无法启动 Agent：归档已绑定到其他游戏，请刷新 Mod 管理列表后重试。")).toBeInTheDocument();
    expect(callsOf(ipc, "create_conversation")).toEqual([]);
  });
});

describe("batch mode", () => {
  const enterBatch = async (user: ReturnType<typeof userEvent.setup>) => {
    await user.click(await screen.findByRole("switch", { name: "批量操作" }));
  };

  it.each([
    { name: "a blank model", settings: { ...SETTINGS, model: " " } },
    { name: "a blank base URL", settings: { ...SETTINGS, base_url: "" } },
  ])("fails every item with $name and starts nothing", async ({ settings }) => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "installed", "a1"), record("i2", "installed", "a2")], settings });
    await enterBatch(user);
    await user.click(await screen.findByRole("checkbox", { name: "全选 Mod" }));
    await user.click(screen.getByRole("button", { name: "批量卸载" }));
    expect(
      await screen.findByText(
        "Mod i1：无法启动 Agent：请先在「设置 → 模型服务」中配置 Agent 模型。；Mod i2：无法启动 Agent：请先在「设置 → 模型服务」中配置 Agent 模型。",
      ),
    ).toBeInTheDocument();
    expect(await notice()).toHaveTextContent("批量卸载：2 项失败");
    expect(callsOf(ipc, "create_conversation")).toEqual([]);
    expect(operationRegistry.get()).toEqual({});
  });

  it("submits two rows of one action key once and counts one skipped", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "uninstalled", "a1"), record("i2", "rolled_back", "a1")], library: [entry("a1")] });
    await enterBatch(user);
    await user.click(await screen.findByRole("checkbox", { name: "选择 Mod i1" }));
    await user.click(screen.getByRole("checkbox", { name: "选择 Mod i2" }));
    expect(screen.getByText("已选 2 项")).toBeInTheDocument();
    const install = screen.getByRole("button", { name: "批量安装" });
    expect(install).toHaveAttribute("title", "批量安装：1 项可执行，1 项不适用");
    await user.click(install);
    expect(await notice()).toHaveTextContent("批量安装：已提交 1 个 Agent 任务（1 项），跳过 1 项");
    expect(callsOf(ipc, "create_conversation")).toEqual([{ gameId: "g1", category: "install", title: "安装 Mod：批量安装 1 个 Mod" }]);
    expect(callsOf(ipc, "start_turn")[0].origin).toMatchObject({ action: "install", batch: true, targets: [{ gameId: "g1", artifactId: "a1" }] });
  });

  it("uninstalls two rows in one turn", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "installed", "a1"), record("i2", "enabled", "a2")] });
    await enterBatch(user);
    await user.click(await screen.findByRole("checkbox", { name: "全选 Mod" }));
    await user.click(screen.getByRole("button", { name: "批量卸载" }));
    expect(await notice()).toHaveTextContent("批量卸载：已提交 1 个 Agent 任务（2 项）");
    expect(callsOf(ipc, "start_turn")).toHaveLength(1);
    expect(callsOf(ipc, "create_conversation")[0].title).toBe("卸载 Mod：批量卸载 2 个 Mod");
    expect(within(rowOf("Mod i2")).getByText("卸载中…")).toBeInTheDocument();
    // Submitted rows left the selection.
    expect(screen.getByText("已选 0 项")).toBeInTheDocument();
  });

  it("removes only plans and archives directly, without any agent turn", async () => {
    const user = userEvent.setup();
    const { ipc, state } = setup(
      { installs: [record("i1", "planned", "a1")], library: [entry("a1"), entry("a2")] },
      {
        remove_managed_mod: (args) => {
          const target = args.target as { kind: string; id: string };
          if (target.kind === "plan") state.installs = [];
          else state.library = state.library.filter((e) => e.artifactId !== target.id);
          return null;
        },
      },
    );
    await enterBatch(user);
    await user.click(await screen.findByRole("checkbox", { name: "全选 Mod" }));
    await user.click(screen.getByRole("button", { name: "批量删除" }));
    const dialog = await screen.findByRole("dialog", { name: "批量删除 Mod" });
    expect(within(dialog).getByText("将从此游戏的管理列表删除 2 项。")).toBeInTheDocument();
    expect(within(dialog).getByText((_, element) => element?.tagName === "LI" && element.textContent === "Mod i1 · 1.0")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "批量删除" }));
    expect(await notice()).toHaveTextContent("批量删除：已删除 2 项");
    expect(callsOf(ipc, "remove_managed_mod")).toEqual([
      { gameId: "g1", target: { kind: "plan", id: "i1" } },
      { gameId: "g1", target: { kind: "archive", id: "a2" } },
    ]);
    expect(callsOf(ipc, "get_settings")).toEqual([]);
    expect(callsOf(ipc, "start_turn")).toEqual([]);
    // The direct removals reloaded the lists: the plan's archive is an archive row again.
    await waitFor(() => expect(screen.queryByText("Mod i1")).toBeNull());
    expect(screen.queryByText("Archive a2")).toBeNull();
    expect(within(rowOf("Archive a1")).getByText("待安装")).toBeInTheDocument();
  });

  it("skips a row that became pending since it was selected", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "installed", "a1"), record("i2", "installed", "a2")] });
    await enterBatch(user);
    await user.click(await screen.findByRole("checkbox", { name: "全选 Mod" }));
    // Another page life registered an uninstall of i2 meanwhile; the selection is checked again at the run.
    operationRegistry.update({
      x: { id: "x", kind: "uninstall", gameId: "g1", installId: "i2", name: "Mod i2", status: "running", conversationId: "c0", turnId: "t0" },
    });
    await user.click(await screen.findByRole("checkbox", { name: "选择 Mod i1" }));
    await user.click(screen.getByRole("checkbox", { name: "选择 Mod i1" }));
    await user.click(screen.getByRole("button", { name: "批量卸载" }));
    expect(await notice()).toHaveTextContent("批量卸载：已提交 1 个 Agent 任务（1 项）");
    expect(callsOf(ipc, "start_turn")[0].origin).toMatchObject({ targets: [{ gameId: "g1", installId: "i1" }] });
  });
});

describe("removing one row", () => {
  it("cancels a plan directly", async () => {
    const user = userEvent.setup();
    const { ipc, state } = setup(
      { installs: [record("i1", "planned", "a1")], library: [entry("a1")] },
      {
        remove_managed_mod: () => {
          state.installs = [];
          return null;
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "取消安装计划" }));
    const dialog = await screen.findByRole("dialog", { name: "取消安装计划" });
    expect(within(dialog).getByText("取消「Mod i1」的这次安装计划？同名的其他安装记录会保留。")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "确认取消计划" }));
    expect(await notice()).toHaveTextContent("安装计划已取消，记录已移除");
    expect(callsOf(ipc, "remove_managed_mod")).toEqual([{ gameId: "g1", target: { kind: "plan", id: "i1" } }]);
    expect(await within(rowOf("Archive a1")).findByText("待安装")).toBeInTheDocument();
  });

  it("keeps the dialog open with the error when removal fails", async () => {
    const user = userEvent.setup();
    setup(
      { installs: [record("i1", "uninstalled")] },
      {
        remove_managed_mod: () => {
          throw { key: "error.conflict", args: {}, message: "记录正在使用" };
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "从管理列表删除" }));
    const dialog = await screen.findByRole("dialog", { name: "从管理列表删除" });
    await user.click(within(dialog).getByRole("button", { name: "确认删除" }));
    expect(await within(dialog).findByText("记录正在使用")).toBeInTheDocument();
  });

  it("hands an installed mod to the agent and opens the new conversation", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "installed", "a1")] });
    await user.click(await screen.findByRole("button", { name: "从管理列表删除" }));
    const dialog = await screen.findByRole("dialog", { name: "从管理列表删除" });
    await user.click(within(dialog).getByRole("button", { name: "使用 Agent 删除" }));
    await waitFor(() => expect(shellStore.get()).toMatchObject({ view: "agent", conversationId: "c1" }));
    expect(callsOf(ipc, "create_conversation")).toEqual([{ gameId: "g1", category: "remove", title: "删除 Mod：Mod i1" }]);
    expect(callsOf(ipc, "start_turn")[0].origin).toMatchObject({ action: "remove", batch: false });
  });
});

describe("tags", () => {
  it("shows a created tag on the row, and deleting it reloads the installs so it leaves every row", async () => {
    const user = userEvent.setup();
    const tag: ModTag = { id: "t1", name: "Graphics", color: "#719eff" };
    const { ipc, state } = setup(
      { installs: [record("i1", "installed", "a1", { tagIds: ["t1"] }), record("i2", "installed", "a2", { tagIds: ["t1"] })], tags: [tag] },
      {
        delete_mod_tag: () => {
          state.tags = [];
          state.installs = state.installs.map((r) => ({ ...r, tagIds: [] }));
          return null;
        },
      },
    );
    await waitFor(() => expect(within(rowOf("Mod i1")).getByText("Graphics")).toBeInTheDocument());
    expect(within(rowOf("Mod i2")).getByText("Graphics")).toBeInTheDocument();
    // The tag's colour marks the badge's dot and border; its name keeps the text colour.
    const badge = within(rowOf("Mod i1")).getByText("Graphics", { selector: ".mod-tag bdi" }).closest<HTMLElement>(".mod-tag")!;
    expect(badge.style.color).toBe("");
    expect(badge.querySelector<HTMLElement>(".mod-tag-dot")?.style.backgroundColor).toBe("rgb(113, 158, 255)");
    const installLoads = callsOf(ipc, "list_installs").length;
    await user.click(screen.getByRole("button", { name: "管理标签" }));
    const dialog = await screen.findByRole("dialog", { name: "管理标签" });
    await user.click(within(dialog).getByRole("button", { name: "删除 Graphics" }));
    expect(within(dialog).getByText("从此游戏的所有 Mod 移除此标签？")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(callsOf(ipc, "list_installs").length).toBeGreaterThan(installLoads));
    expect(callsOf(ipc, "delete_mod_tag")).toEqual([{ gameId: "g1", id: "t1" }]);
    await waitFor(() => expect(screen.queryByText("Graphics", { selector: ".mod-tag bdi" })).toBeNull());
  });

  it("creates a tag with the starting colour and sets a mod's tags in the list's order", async () => {
    const user = userEvent.setup();
    const { ipc, state } = setup(
      { installs: [record("i1", "installed", "a1")], tags: [{ id: "t2", name: "UI", color: "#ff0000" }] },
      {
        save_mod_tag: (args) => {
          state.tags = [{ id: "t1", name: args.name as string, color: args.color as string }, ...state.tags];
          return state.tags[0];
        },
        set_mod_tags: () => null,
      },
    );
    await user.click(await screen.findByRole("button", { name: "管理标签" }));
    const manager = await screen.findByRole("dialog", { name: "管理标签" });
    await user.type(within(manager).getByRole("textbox", { name: "标签名称" }), "  Graphics  ");
    await user.click(within(manager).getByRole("button", { name: "创建标签" }));
    await waitFor(() => expect(callsOf(ipc, "save_mod_tag")).toEqual([{ gameId: "g1", id: null, name: "Graphics", color: "#719eff" }]));
    await within(manager).findByText("Graphics");
    await user.click(within(manager).getByRole("button", { name: "关闭" }));
    await user.click(screen.getByRole("button", { name: "编辑 Mod 标签" }));
    const tagsDialog = await screen.findByRole("dialog", { name: "编辑 Mod 标签" });
    await user.click(within(tagsDialog).getByRole("checkbox", { name: "UI" }));
    await user.click(within(tagsDialog).getByRole("checkbox", { name: "Graphics" }));
    await user.click(within(tagsDialog).getByRole("button", { name: "保存标签" }));
    await waitFor(() => expect(callsOf(ipc, "set_mod_tags")).toEqual([{ gameId: "g1", installId: "i1", tagIds: ["t1", "t2"] }]));
  });

  // Closing the dialog while a tag's delete runs closes it at once; the delete goes on and tells
  // its outcome as a notice.
  it.each([
    { way: "its close control", close: (user: UserEvent, dialog: HTMLElement) => user.click(within(dialog).getByRole("button", { name: "关闭" })) },
    { way: "Escape", close: (user: UserEvent) => user.keyboard("{Escape}") },
  ])("closes at once through $way while a tag's delete runs, and tells the outcome as a notice", async ({ close }) => {
    const user = userEvent.setup();
    const held = deferred<null>();
    const { ipc } = setup(
      { installs: [record("i1", "installed", "a1")], tags: [{ id: "t1", name: "Graphics", color: "#00ff00" }] },
      { delete_mod_tag: () => held.promise },
    );
    await user.click(await screen.findByRole("button", { name: "管理标签" }));
    const dialog = await screen.findByRole("dialog", { name: "管理标签" });
    await user.click(within(dialog).getByRole("button", { name: "删除 Graphics" }));
    await user.click(within(dialog).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(callsOf(ipc, "delete_mod_tag")).toEqual([{ gameId: "g1", id: "t1" }]));
    expect(within(dialog).getByRole("button", { name: "关闭" })).toBeEnabled();
    await close(user, dialog);
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => held.resolve(null));
    expect(await notice()).toHaveTextContent("标签已删除");
  });

  it("tells a tag's failed save as an error notice once its dialog was closed", async () => {
    const user = userEvent.setup();
    const held = deferred<never>();
    setup({ installs: [record("i1", "installed", "a1")] }, { save_mod_tag: () => held.promise });
    await user.click(await screen.findByRole("button", { name: "管理标签" }));
    const dialog = await screen.findByRole("dialog", { name: "管理标签" });
    await user.type(within(dialog).getByRole("textbox", { name: "标签名称" }), "Graphics");
    await user.click(within(dialog).getByRole("button", { name: "创建标签" }));
    await user.click(within(dialog).getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => held.reject({ key: "error.conflict", args: {}, message: "标签库忙" }));
    const shown = await notice();
    expect(shown).toHaveTextContent("标签库忙");
    expect(shown).toHaveAttribute("data-tone", "error");
  });

  it("filters to the records that carry a tag", async () => {
    const user = userEvent.setup();
    setup({
      installs: [record("i1", "installed", "a1", { tagIds: ["t1"] }), record("i2", "installed", "a2")],
      library: [entry("a3")],
      tags: [
        { id: "t1", name: "UI", color: "#00ff00" },
        { id: "t2", name: "Empty", color: "#0000ff" },
      ],
    });
    await user.click(await screen.findByRole("button", { name: "UI" }));
    expect(screen.getByText("Mod i1")).toBeInTheDocument();
    expect(screen.queryByText("Mod i2")).toBeNull();
    expect(screen.queryByText("Archive a3")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Empty" }));
    expect(screen.getByText("没有使用此标签的 Mod")).toBeInTheDocument();
  });
});

describe("a long list", () => {
  it("draws only the rows in view of 2,000 mods, tells their count and position, and its tag filter reaches past them", async () => {
    const user = userEvent.setup();
    const installs = Array.from({ length: 2000 }, (_, i) =>
      record(`i${String(i).padStart(4, "0")}`, "installed", undefined, { fileCount: i, tagIds: i === 1999 ? ["t1"] : [] }),
    );
    setup({ installs, tags: [{ id: "t1", name: "Last", color: "#00ff00" }] });
    await screen.findByText("Mod i0000");
    const table = screen.getByRole("table", { name: "Mod 管理" });
    expect(table).toHaveAttribute("aria-rowcount", "2001");
    const drawn = within(table).getAllByRole("row").slice(1);
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(100);
    expect(drawn[1]).toHaveAttribute("aria-rowindex", "3");
    // The row tells the install's count of files, as the list sends it.
    expect(within(rowOf("Mod i0001")).getByText("1 个文件")).toBeInTheDocument();
    expect(screen.queryByText("Mod i1999")).toBeNull();

    await user.click(screen.getByRole("button", { name: "Last" }));
    expect(await screen.findByText("Mod i1999")).toBeInTheDocument();
    expect(within(rowOf("Mod i1999")).getByText("1,999 个文件")).toBeInTheDocument();
    expect(screen.getByRole("table", { name: "Mod 管理" })).toHaveAttribute("aria-rowcount", "2");
  });

  it("keeps a row's focused switch while the user scrolls far from it, and Space then acts on that row", async () => {
    const user = userEvent.setup();
    const installs = Array.from({ length: 2000 }, (_, i) => record(`i${String(i).padStart(4, "0")}`, "installed"));
    const { ipc } = setup({ installs });
    const toggle = await screen.findByRole("switch", { name: "Mod i0002" });
    act(() => toggle.focus());
    act(() => document.documentElement.scrollTo({ top: 1500 * 30 }));
    const table = screen.getByRole("table", { name: "Mod 管理" });
    const lastDrawn = () => Number(within(table).getAllByRole("row").at(-1)?.getAttribute("aria-rowindex"));
    await waitFor(() => expect(lastDrawn()).toBeGreaterThan(500));
    expect(toggle).toHaveFocus();
    expect(rowOf("Mod i0002")).toHaveAttribute("aria-rowindex", "4");
    // Its row keeps its place in valid markup: the rows left out between are a spacer row.
    const body = table.querySelector("tbody")!;
    expect(Array.from(body.children).every((child) => child.tagName === "TR")).toBe(true);
    expect(body.querySelectorAll("tr.window-spacer")).toHaveLength(3);

    await user.keyboard(" ");
    expect(await within(rowOf("Mod i0002")).findByText("卸载中…")).toBeInTheDocument();
    expect(callsOf(ipc, "start_turn")[0].origin).toMatchObject({ action: "uninstall", targets: [{ gameId: "g1", installId: "i0002" }] });
  });

  it("brings the header's pending operation to its row past the drawn ones, from another tab and past a tag filter", async () => {
    const user = userEvent.setup();
    const installs = Array.from({ length: 2000 }, (_, i) =>
      record(`i${String(i).padStart(4, "0")}`, "installed", undefined, { tagIds: i < 5 ? ["t1"] : [] }),
    );
    setup({ installs, tags: [{ id: "t1", name: "First", color: "#00ff00" }] }, { read_dir_page: () => ({ entries: [], total: 0 }) });
    await screen.findByText("Mod i0000");
    // An uninstall whose turn was run again: its first run still asks for an approval, and the
    // operation, no longer running, is found through its row.
    operationRegistry.update({
      op1: {
        id: "op1",
        kind: "uninstall",
        gameId: "g1",
        installId: "i1900",
        name: "Mod i1900",
        status: "readback_failed",
        conversationId: "c5",
        turnId: "t5",
        error: "断开",
      },
    });
    const t = turn("c5", "t5");
    agentEventStore.merge([
      t(1, "turn-start", {}),
      t(2, "tool-start", { toolCallId: "k1", name: "uninstall_mod", arguments: { game_id: "g1", install_id: "i1900" } }),
      t(3, "approval-request", { toolCallId: "k1", approvalId: "ap1", title: "uninstall_mod", preview: { summary: "卸载" } }),
    ]);
    await user.click(screen.getByRole("button", { name: "First" }));
    await user.click(screen.getByRole("tab", { name: "文件" }));
    expect(screen.queryByRole("table", { name: "Mod 管理" })).toBeNull();

    await user.click(await screen.findByRole("button", { name: "查看待授权操作" }));
    expect(screen.getByRole("tab", { name: "Mod 管理" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("button", { name: "全部标签" })).toHaveAttribute("aria-pressed", "true");
    await waitFor(() => expect(rowOf("Mod i1900")).toHaveFocus());
    const row = rowOf("Mod i1900");
    expect(row).toHaveAttribute("id", "op1");
    expect(row).toHaveAttribute("aria-rowindex", "1902");
    // Only the rows around it are drawn.
    const drawn = within(screen.getByRole("table", { name: "Mod 管理" }))
      .getAllByRole("row")
      .slice(1);
    expect(drawn.length).toBeLessThan(100);
    expect(screen.queryByText("Mod i0000")).toBeNull();
  });
});

describe("rolling back a replacement", () => {
  const replacement = record("i2", "enabled", "a2", { version: "2.0", metadata: { libraryEntryId: "a2", replacesInstallId: "i1", transactionId: "tx1" } });
  const plan: FilePlan = {
    id: "tx1",
    summary: "替换 Mod i1",
    total_bytes: 0,
    entries: [
      { operation: { op: "mkdir", dst: "/g/mods" }, impact: "add", before: null },
      { operation: { op: "copy", src: "/s/a", dst: "/g/mods/a" }, impact: "add", before: null },
      { operation: { op: "move", src: "/g/old", dst: "/g/mods/old" }, impact: "move", before: { kind: "file", size: 1, sha256: "x" } },
    ],
  };

  it("shows the undo of each entry, last first, and rolls back while the record still names the transaction", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ installs: [record("i1", "superseded", "a1"), replacement] }, { get_file_plan: () => plan, rollback_transaction: () => null });
    await user.click(await screen.findByRole("button", { name: "预览回滚替换" }));
    const dialog = await screen.findByRole("dialog", { name: "回滚版本替换" });
    expect(within(dialog).getByText("将撤销 Mod i2 · 2.0 的版本替换，以下为要撤销的文件影响。")).toBeInTheDocument();
    expect(within(dialog).getByText("原替换事务：替换 Mod i1")).toBeInTheDocument();
    expect(
      within(dialog)
        .getAllByRole("row")
        .slice(1)
        .map((r) => (r as HTMLTableRowElement).cells[0].textContent),
    ).toEqual(["移回原位置并还原覆盖", "移出新增文件", "移除本次创建的空目录"]);
    await user.click(within(dialog).getByRole("button", { name: "确认回滚" }));
    expect(await notice()).toHaveTextContent("版本替换已回滚");
    expect(callsOf(ipc, "get_file_plan")).toEqual([{ planId: "tx1" }]);
    expect(callsOf(ipc, "rollback_transaction")).toEqual([{ transactionId: "tx1" }]);
  });

  // A rollback is seen through: while it runs the dialog's close is shown unavailable with its
  // reason, and an Escape pressed meanwhile closes the dialog once it has ended well; a failed
  // rollback keeps the dialog open with its error.
  it.each([
    { outcome: "ends well", settle: (held: ReturnType<typeof deferred<null>>) => held.resolve(null), open: false },
    {
      outcome: "fails",
      settle: (held: ReturnType<typeof deferred<null>>) => held.reject({ key: "error.conflict", args: {}, message: "事务忙" }),
      open: true,
    },
  ])("holds its dialog while the rollback runs, and takes an Escape when it $outcome", async ({ settle, open }) => {
    const user = userEvent.setup();
    const held = deferred<null>();
    const { ipc } = setup(
      { installs: [record("i1", "superseded", "a1"), replacement] },
      { get_file_plan: () => plan, rollback_transaction: () => held.promise },
    );
    await user.click(await screen.findByRole("button", { name: "预览回滚替换" }));
    const dialog = await screen.findByRole("dialog", { name: "回滚版本替换" });
    await user.click(within(dialog).getByRole("button", { name: "确认回滚" }));
    await waitFor(() => expect(callsOf(ipc, "rollback_transaction")).toHaveLength(1));
    const closeControl = within(dialog).getByRole("button", { name: "关闭" });
    expect(closeControl).toBeDisabled();
    expect(closeControl).toHaveAccessibleDescription("正在回滚…");
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog", { name: "回滚版本替换" })).toBe(dialog);
    await act(async () => settle(held));
    if (open) {
      expect(await within(dialog).findByText("事务忙")).toBeInTheDocument();
      expect(screen.getByRole("dialog", { name: "回滚版本替换" })).toBe(dialog);
      expect(within(dialog).getByRole("button", { name: "关闭" })).toBeEnabled();
    } else {
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    }
  });

  it("stops when the record moved on since the preview", async () => {
    const user = userEvent.setup();
    const { ipc, state } = setup({ installs: [replacement] }, { get_file_plan: () => plan, rollback_transaction: () => null });
    await user.click(await screen.findByRole("button", { name: "预览回滚替换" }));
    const dialog = await screen.findByRole("dialog", { name: "回滚版本替换" });
    state.installs = [{ ...replacement, metadata: { ...replacement.metadata, transactionId: "tx2" } }];
    await user.click(within(dialog).getByRole("button", { name: "确认回滚" }));
    expect(await within(dialog).findAllByText("安装记录已变化，不能继续回滚此替换。")).not.toHaveLength(0);
    expect(callsOf(ipc, "rollback_transaction")).toEqual([]);
    expect(within(dialog).getByRole("button", { name: "确认回滚" })).toBeDisabled();
  });

  it("refuses a plan read back under another id", async () => {
    const user = userEvent.setup();
    setup({ installs: [replacement] }, { get_file_plan: () => ({ ...plan, id: "other" }) });
    await user.click(await screen.findByRole("button", { name: "预览回滚替换" }));
    expect(await screen.findByText("无法读取对应的替换事务。")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("importing a local archive", () => {
  const plan: FilePlan = {
    id: "tx7",
    summary: "导入",
    total_bytes: 5,
    entries: [{ operation: { op: "copy", src: "/d/mod.zip", dst: "/lib/mod.zip" }, impact: "add", before: null }],
  };

  it("asks for one archive, reviews the plan and registers the import; a failed registration can be retried", async () => {
    const user = userEvent.setup();
    let fail = true;
    const { ipc } = setup(
      {},
      {
        "plugin:dialog|open": () => "/d/mod.zip",
        plan_import_archive: () => ({ plan }),
        apply_plan: () => null,
        register_imported_mod: () => {
          if (fail) throw { key: "error.conflict", args: {}, message: "库忙" };
          return null;
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "导入本地归档" }));
    expect(callsOf(ipc, "plugin:dialog|open")).toEqual([
      {
        options: {
          title: "选择本地 Mod 归档",
          multiple: false,
          filters: [{ name: "Mod 归档", extensions: ["zip", "jar", "mrpack", "7z", "rar", "gz", "tgz"] }],
        },
      },
    ]);
    expect(callsOf(ipc, "plan_import_archive")).toEqual([{ path: "/d/mod.zip" }]);
    const review = await screen.findByRole("dialog", { name: "确认文件变更" });
    await user.click(within(review).getByRole("button", { name: "批准并执行" }));
    expect(await screen.findByText("库忙")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "导入本地归档" })).toBeDisabled();
    fail = false;
    await user.click(screen.getByRole("button", { name: "重试添加到 Mod 库" }));
    expect(await notice()).toHaveTextContent("归档已导入，可在 Mod 管理列表中安装");
    expect(callsOf(ipc, "register_imported_mod")).toEqual([
      { gameId: "g1", transactionId: "tx7" },
      { gameId: "g1", transactionId: "tx7" },
    ]);
    expect(screen.queryByRole("button", { name: "重试添加到 Mod 库" })).toBeNull();
  });
});

describe("pending confirmations", () => {
  it("hold the turn's open questionnaire; cancelling it cancels the turn", async () => {
    const { ipc } = setup({ library: [entry("a1")] }, { cancel_turn: () => null });
    await screen.findByText("Archive a1");
    operationRegistry.update({
      op1: { id: "op1", kind: "install", gameId: "g1", artifactId: "a1", name: "Archive a1", status: "running", conversationId: "c5", turnId: "t5" },
    });
    const t = turn("c5", "t5");
    agentEventStore.merge([
      t(1, "turn-start", {}),
      t(2, "approval-request", { toolCallId: "q", approvalId: "p1", title: "ask_user", preview: { question: "安装哪个版本？", options: ["A", "B"] } }),
    ]);
    const section = await screen.findByRole("region", { name: "Archive a1 · 需要你的确认" });
    expect(within(section).getByText("安装哪个版本？")).toBeInTheDocument();
    await userEvent.setup().click(within(section).getByRole("button", { name: "停止生成" }));
    await waitFor(() => expect(callsOf(ipc, "cancel_turn")).toEqual([{ conversationId: "c5", turnId: "t5" }]));
  });

  it("show the open approval of an operation's turn under its id, and the read-back failure with a way to read again", async () => {
    setup({ installs: [record("i1", "installed", "a1")] });
    await screen.findByText("Mod i1");
    operationRegistry.update({
      op1: { id: "op1", kind: "uninstall", gameId: "g1", installId: "i1", name: "Mod i1", status: "running", conversationId: "c5", turnId: "t5" },
      op2: {
        id: "op2",
        kind: "install",
        gameId: "g1",
        artifactId: "a9",
        name: "Mod z",
        status: "readback_failed",
        error: "无法读取「Mod z」的最新安装状态：断开。可重试读取。",
      },
    });
    const t = turn("c5", "t5");
    agentEventStore.merge([
      t(1, "turn-start", {}),
      t(2, "tool-start", { toolCallId: "k1", name: "uninstall_mod", arguments: { game_id: "g1", install_id: "i1" } }),
      t(3, "approval-request", { toolCallId: "k1", approvalId: "ap1", title: "uninstall_mod", preview: { summary: "卸载" } }),
    ]);
    const section = await screen.findByRole("region", { name: "Mod i1 · 需要你的确认" });
    expect(section).toHaveAttribute("id", "op1");
    expect(within(section).getByRole("group", { name: "操作审批" })).toBeInTheDocument();
    expect(screen.getByText("无法读取「Mod z」的最新安装状态：断开。可重试读取。")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole("button", { name: "重新读取状态" }));
    expect(operationRegistry.get().op2.status).toBe("verifying");
    agentEventStore.merge([t(4, "approval-resolved", { approvalId: "ap1", approved: true })]);
    await waitFor(() => expect(screen.queryByRole("region", { name: "Mod i1 · 需要你的确认" })).toBeNull());
  });
});

describe("failures on the mods tab in the page's language", () => {
  const toEnglish = () => act(() => void applyLocaleState({ locale: "en", effective_locale: "en" }));
  const toGerman = () => act(() => void applyLocaleState({ locale: "de", effective_locale: "de" }));

  it.each([
    {
      name: "a single install of an archive bound to another game",
      world: { installs: [record("i1", "uninstalled", "a1")], library: [entry("a1", { gameId: "g2" })] },
      handlers: {} as Record<string, CommandHandler>,
      act: (user: UserEvent) => user.click(screen.getByRole("switch", { name: "Mod i1" })),
      english: "Mod i1: could not start the Agent: The archive is bound to another game. Refresh the mod list and try again.",
      german:
        "Mod i1: Agent konnte nicht gestartet werden: Das Archiv ist an ein anderes Spiel gebunden. Aktualisiere die Mod-Liste und versuche es erneut.",
    },
    {
      name: "a batch uninstall without a model",
      world: { installs: [record("i1", "installed", "a1"), record("i2", "installed", "a2")], settings: { ...SETTINGS, model: " " } },
      handlers: {} as Record<string, CommandHandler>,
      act: async (user: UserEvent) => {
        await user.click(screen.getByRole("switch", { name: "Batch actions" }));
        await user.click(await screen.findByRole("checkbox", { name: "Select all mods" }));
        await user.click(screen.getByRole("button", { name: "Batch uninstall" }));
      },
      english:
        'Mod i1: could not start the Agent: Configure the Agent model in "Settings → Model service" first.; ' +
        'Mod i2: could not start the Agent: Configure the Agent model in "Settings → Model service" first.',
      german:
        "Mod i1: Agent konnte nicht gestartet werden: Richte zuerst unter „Einstellungen → Modelldienst“ das Agent-Modell ein.; " +
        "Mod i2: Agent konnte nicht gestartet werden: Richte zuerst unter „Einstellungen → Modelldienst“ das Agent-Modell ein.",
    },
    {
      name: "a batch removal of a record the back end refuses",
      world: { installs: [record("i1", "uninstalled")] },
      handlers: {
        remove_managed_mod: () => {
          throw { key: "error.conflict", args: { detail: "所选文件夹已改变，请重新选择" }, message: "冲突: 所选文件夹已改变，请重新选择" };
        },
      },
      act: async (user: UserEvent) => {
        await user.click(screen.getByRole("switch", { name: "Batch actions" }));
        await user.click(await screen.findByRole("checkbox", { name: "Select all mods" }));
        await user.click(screen.getByRole("button", { name: "Batch delete" }));
        const dialog = await screen.findByRole("dialog");
        await user.click(within(dialog).getByRole("button", { name: "Batch delete" }));
      },
      english: "Mod i1: Conflict: The selected folder has changed. Choose it again.",
      german: "Mod i1: Konflikt: Der ausgewählte Ordner hat sich geändert. Wählen Sie ihn erneut aus.",
    },
  ])("word $name and word it again after a switch", async ({ world, handlers, act: start, english, german }) => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    const user = userEvent.setup();
    setup(world, handlers);
    await screen.findByText("Mod i1", { selector: ".mod-name-text" });
    await start(user);
    expect(await screen.findByText(english)).toBeInTheDocument();
    toGerman();
    expect(screen.getByText(german)).toBeInTheDocument();
    expect(screen.queryByText(english)).toBeNull();
  });

  it("words an operation's read-back failure on its record and again after a switch", async () => {
    const user = userEvent.setup();
    let installs: InstallRecord[] = [record("i1", "uninstalled", "a1")];
    let events: ReturnType<ReturnType<typeof turn>>[] = [];
    setup(
      { library: [entry("a1")] },
      { list_installs: () => installs, replay_agent_events: (args) => events.filter((e) => e.seq > (args.after as number)) },
      true,
    );
    await user.click(await screen.findByRole("switch", { name: "Mod i1" }));
    await waitFor(() => expect(Object.values(operationRegistry.get())).toMatchObject([{ status: "running", conversationId: "c1", turnId: "t1" }]));
    // The turn ends and the list read back names another game: the read-back fails.
    const t = turn("c1", "t1");
    events = [t(1, "turn-start", { historyThroughSeq: 0 }), t(2, "done", { status: "done" })];
    installs = [record("i1", "uninstalled", "a1", { gameId: "g2" })];
    await replayConversation("c1");
    const chinese = "无法读取「Mod i1」的最新安装状态：安装列表返回无效数据。。可重试读取。";
    expect(await screen.findByText(chinese, { selector: ".readback-failed p" })).toBeInTheDocument();
    toEnglish();
    expect(
      screen.getByText("Unable to read the latest Installation Status of «Mod i1»: The installation list returns invalid data.. Try reading again.", {
        selector: ".readback-failed p",
      }),
    ).toBeInTheDocument();
    expect(screen.queryByText(chinese)).toBeNull();
  });
});
