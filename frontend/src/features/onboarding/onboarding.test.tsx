import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { GameCandidate, ScanPage } from "../../shared/records/games";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import type { BootstrapState } from "../../shared/lib/bootstrap";
import { clearNoticesForTests } from "../../shared/stores/notices";
import { MIGRATION_ORIGIN_KEY, resetShellStoreForTests } from "../../shared/stores/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import OnboardingPage from "./OnboardingPage";

const FIRST_RUN: BootstrapState = { ...BOOTSTRAP, onboardingCompleted: false, isFirstRun: true };
const SETTINGS = {
  base_url: "https://api.example.com/v1",
  models: [],
  model: "",
  api_key_ref: null,
  permission_mode: "request_approval",
  onboarding_completed: false,
};

function candidate(name: string, patch: Partial<GameCandidate> = {}): GameCandidate {
  return {
    rootPath: `/games/${name}`,
    name,
    platform: "unknown",
    status: "unidentified",
    confidence: 0.3,
    suggestedAdapterSlug: null,
    registeredGameId: null,
    sources: [],
    warnings: [],
    ...patch,
  };
}

const page = (candidates: GameCandidate[]): ScanPage => ({
  candidates,
  nextCursor: null,
  directoriesChecked: 4,
  entriesChecked: 12,
  truncated: false,
  warnings: [],
});

function setup(bootstrap: BootstrapState, handlers: Record<string, CommandHandler> = {}, automatic = true) {
  const ipc = installIpc({
    get_bootstrap_state: () => bootstrap,
    get_settings: () => SETTINGS,
    get_agent_model_metadata: () => [],
    list_games: () => [],
    ...handlers,
  });
  renderWithClient(<OnboardingPage bootstrap={bootstrap} automatic={automatic} />);
  return ipc;
}

const currentStep = () => document.querySelector("[aria-current=step]")?.textContent;

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
  window.localStorage.clear();
});
afterEach(() => removeIpc());

describe("the onboarding start step", () => {
  it.each<[string, string | null, Partial<BootstrapState>, string]>([
    ["after a move to another data root it opens at the model step", "/old/root", { dataRoot: "/new/Velmora" }, "配置 AI 模型服务"],
    ["after a failed move it opens at the storage step", "/old/root", { dataRoot: "/old/root", storageMigrationError: "复制失败" }, "设置数据存储目录"],
    ["with the data root unchanged it opens at the storage step", "/old/root", { dataRoot: "/old/root" }, "设置数据存储目录"],
    ["without a move it opens at the storage step", null, { dataRoot: "/new/Velmora" }, "设置数据存储目录"],
  ])("%s", async (_name, origin, patch, step) => {
    if (origin) window.localStorage.setItem(MIGRATION_ORIGIN_KEY, origin);
    setup({ ...FIRST_RUN, ...patch });
    await waitFor(() => expect(currentStep()).toBe(step));
    expect(window.localStorage.getItem(MIGRATION_ORIGIN_KEY)).toBeNull();
  });
});

describe("the onboarding model step", () => {
  it("moves on after saving and leaves the next step usable", async () => {
    const user = userEvent.setup();
    const ipc = setup(FIRST_RUN, { set_settings: () => null });
    await user.click(await screen.findByRole("button", { name: "下一步" }));
    await user.click(await screen.findByRole("button", { name: "手动添加" }));
    await user.type(screen.getByRole("textbox", { name: "实际请求模型" }), "m1");
    await user.click(screen.getByRole("button", { name: "保存并继续" }));
    await waitFor(() => expect(currentStep()).toBe("启用可用工具"));
    expect(screen.getByRole("button", { name: "下一步" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "退出引导" })).toBeEnabled();
    expect((ipc.calls.find((c) => c.command === "set_settings")?.args.settings as { model: string }).model).toBe("m1");
  });
});

describe("the onboarding tool step", () => {
  it("shows the tool panel without local card, edit or batch menu, and holds navigation while a start runs", async () => {
    const user = userEvent.setup();
    const connect = deferred<unknown>();
    setup(FIRST_RUN, {
      mcp_list: () => [
        {
          id: "alpha",
          name: "Alpha",
          transport: "streamable_http",
          command: null,
          args: [],
          url: "https://alpha.example.com/mcp",
          env_secret_refs: {},
          bearer_secret_ref: "mcp.alpha.key",
          enabled: true,
          builtin: true,
        },
      ],
      mcp_connections: () => [],
      mcp_startup_requests: () => [],
      mcp_connect: () => connect.promise,
    });
    await user.click(await screen.findByRole("button", { name: "下一步" }));
    await user.click(await screen.findByRole("button", { name: "跳过配置" }));
    await waitFor(() => expect(currentStep()).toBe("启用可用工具"));
    expect(await screen.findByRole("heading", { name: "可用工具" })).toBeInTheDocument();
    expect(await screen.findByRole("button", { name: "启动 Alpha" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "配置 Alpha 凭据" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "编辑 Alpha" })).toBeNull();
    expect(screen.queryByRole("button", { name: "选择批量操作" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "本地工具" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "全部启用" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "下一步" })).toBeDisabled());
    expect(screen.getByRole("button", { name: "退出引导" })).toBeDisabled();
    connect.resolve({ serverId: "alpha", tools: [] });
    await waitFor(() => expect(screen.getByRole("button", { name: "下一步" })).toBeEnabled());
  });
});

describe("the onboarding storage step", () => {
  it("records the data root before a move and forgets it when the move fails", async () => {
    const user = userEvent.setup();
    let originDuringMove: string | null = null;
    setup(FIRST_RUN, {
      "plugin:dialog|open": () => "/mnt/big",
      migrate_storage: () => {
        originDuringMove = window.localStorage.getItem(MIGRATION_ORIGIN_KEY);
        throw "已有存储迁移正在等待重启";
      },
    });
    await user.click(await screen.findByRole("button", { name: "更改存储目录" }));
    const dialog = await screen.findByRole("dialog", { name: "迁移存储目录" });
    expect(within(dialog).getByText("/mnt/big/Velmora")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "迁移并重启" }));
    expect(await within(dialog).findByText("已有存储迁移正在等待重启")).toBeInTheDocument();
    expect(originDuringMove).toBe(BOOTSTRAP.dataRoot);
    expect(window.localStorage.getItem(MIGRATION_ORIGIN_KEY)).toBeNull();
    expect(within(dialog).getByRole("button", { name: "迁移并重启" })).toBeEnabled();
  });
});

describe("the onboarding scan step", () => {
  async function openScanStep(user: ReturnType<typeof userEvent.setup>) {
    await user.click(await screen.findByRole("button", { name: "下一步" }));
    await user.click(await screen.findByRole("button", { name: "跳过配置" }));
    await user.click(await screen.findByRole("button", { name: "下一步" }));
    await waitFor(() => expect(currentStep()).toBe("扫描游戏列表"));
  }

  it.each([
    ["in automatic mode the first add starts onboarding once", true, 1],
    ["opened from settings it never starts onboarding", false, 0],
  ])("%s", async (_name, automatic, starts) => {
    const user = userEvent.setup();
    let serial = 0;
    const ipc = setup(
      FIRST_RUN,
      {
        scan_games: (args) => {
          const options = args.options as { page: Record<string, unknown> };
          return options.page.cancel ? page([]) : page([candidate("One"), candidate("Two", { platform: "linux" })]);
        },
        start_onboarding: () => null,
        register_game: (args) => ({
          id: `g${++serial}`,
          name: `Game ${serial}`,
          platform: "linux",
          rootPath: args.directory,
          adapterSlug: null,
          confidence: 1,
          steamAppId: null,
          installedModCount: 0,
        }),
      },
      automatic,
    );
    await openScanStep(user);
    expect(screen.getByRole("button", { name: "稍后再扫" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "扫描已安装游戏" }));
    expect(await screen.findByText("已检查 4 个目录、12 个条目")).toBeInTheDocument();
    expect(screen.getByText("未知平台 · 建议适配包：无")).toBeInTheDocument();
    expect(screen.getByText("Linux · 建议适配包：无")).toBeInTheDocument();
    for (const name of ["One", "Two"]) {
      const row = screen.getByText(name).closest("li")!;
      await user.click(within(row).getByRole("button", { name: "添加" }));
      await waitFor(() => expect(within(row).getByRole("button", { name: "管理中" })).toBeDisabled());
    }
    expect(ipc.calls.filter((c) => c.command === "start_onboarding")).toHaveLength(starts);
    const order = ipc.calls.map((c) => c.command).filter((c) => c === "start_onboarding" || c === "register_game");
    expect(order[0]).toBe(automatic ? "start_onboarding" : "register_game");
    expect(screen.getByRole("button", { name: "下一步" })).toBeInTheDocument();
  });

  it("adds nothing while the bootstrap reports a recovery error", async () => {
    const user = userEvent.setup();
    setup({ ...FIRST_RUN, recoveryError: "事务 t1 未能恢复" }, { scan_games: () => page([candidate("One")]) });
    await openScanStep(user);
    await user.click(screen.getByRole("button", { name: "扫描已安装游戏" }));
    expect(await screen.findByText("文件事务恢复需要处理，暂时无法添加游戏。事务 t1 未能恢复")).toBeInTheDocument();
    const row = (await screen.findByText("One")).closest("li")!;
    expect(within(row).getByRole("button", { name: "添加" })).toBeDisabled();
  });
});

describe("the onboarding summary", () => {
  it("shows the default model by its name, the games and what could not be read", async () => {
    const user = userEvent.setup();
    setup(FIRST_RUN, {
      get_settings: () => ({ ...SETTINGS, models: [{ id: "m1", display_name: "Model One", reasoning_levels: [] }], model: "m1" }),
      list_games: () => [
        { id: "g1", name: "A", platform: "linux", rootPath: "/g/a", adapterSlug: null, confidence: 1, steamAppId: null, installedModCount: 0 },
      ],
    });
    await user.click(await screen.findByRole("button", { name: "下一步" }));
    await user.click(await screen.findByRole("button", { name: "跳过配置" }));
    await user.click(await screen.findByRole("button", { name: "下一步" }));
    await user.click(await screen.findByRole("button", { name: "稍后再扫" }));
    const summary = await screen.findByText("默认模型");
    const list = summary.closest("dl")!;
    expect(await within(list).findByText("Model One")).toBeInTheDocument();
    expect(await within(list).findByText("1 款游戏")).toBeInTheDocument();
    // No MCP connection command answers in this test.
    expect(await within(list).findByText("读取失败")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "完成并进入游戏库" })).toBeInTheDocument();
  });
});
