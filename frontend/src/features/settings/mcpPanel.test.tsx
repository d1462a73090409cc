import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { renderWithClient } from "../../test/renderShell";
import { CREDENTIAL_URL_TEXT, configFromDraft, credentialFields, draftFromConfig, statusLabel, validCredentialUrl, type ServerConfig } from "./mcp";
import { McpToolPanel, RESTORE_PROGRESS_EVENT } from "./components/McpToolPanel";

const http = (id: string, name: string, extra: Partial<ServerConfig> = {}): ServerConfig => ({
  id,
  name,
  transport: "streamable_http",
  command: null,
  args: [],
  url: `https://${id}.example.com/mcp`,
  env_secret_refs: {},
  bearer_secret_ref: null,
  enabled: true,
  builtin: false,
  ...extra,
});

const stdio = (id: string, name: string, command: string, args: string[], extra: Partial<ServerConfig> = {}): ServerConfig => ({
  ...http(id, name),
  transport: "stdio",
  url: null,
  command,
  args,
  ...extra,
});

interface World {
  configs: ServerConfig[];
  connected: Record<string, string[]>;
  startup: string[];
}

function setup(world: World, handlers: Record<string, CommandHandler> = {}, onboarding = false) {
  const ipc = installIpc({
    mcp_list: () => world.configs,
    mcp_connections: () => Object.entries(world.connected).map(([serverId, tools]) => ({ serverId, tools })),
    mcp_startup_requests: () => world.startup,
    mcp_server_status: () => ({ running: false, stopping: false, startupRequested: false, endpoint: null }),
    mcp_update: () => null,
    mcp_create: () => null,
    mcp_remove: () => null,
    mcp_connect: (args) => {
      const config = args.expectedConfig as ServerConfig;
      world.connected[config.id] = ["tool_a"];
      return { serverId: config.id, tools: ["tool_a"] };
    },
    mcp_disconnect: (args) => {
      delete world.connected[args.id as string];
      world.startup = world.startup.filter((id) => id !== args.id);
      return null;
    },
    mcp_credential_status: () => ({}),
    set_secret: () => null,
    ...handlers,
  });
  const rendered = renderWithClient(
    <>
      <McpToolPanel onboarding={onboarding} />
      <NoticesArea />
    </>,
  );
  return { ipc, ...rendered };
}

const sent = (ipc: ReturnType<typeof installIpc>, command: string) => ipc.calls.filter((c) => c.command === command);
const row = async (id: string) => {
  await screen.findAllByRole("listitem");
  return document.querySelector<HTMLElement>(`[data-server-id="${id}"]`)!;
};

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  clearNoticesForTests();
});
afterEach(() => removeIpc());

describe("the server list", () => {
  it("leaves out the local server and shows each row's origin, address and status", async () => {
    setup({
      configs: [
        http("vlm_local", "Velmora"),
        http("alpha", "Alpha", { description: "<b>搜索模组</b>" }),
        stdio("beta", "Beta", "npx", ["-y", "beta-mcp"], { plugin_slug: "lantern-pack", enabled: false }),
        http("gamma", "Gamma", { enabled: false }),
      ],
      connected: { alpha: ["a_one", "a_two"] },
      startup: ["gamma"],
    });
    expect(await screen.findByText("Alpha")).toBeInTheDocument();
    expect(screen.queryByText("Velmora")).toBeNull();
    const alpha = await row("alpha");
    expect(within(alpha).getByText("运行中 · 2 个工具")).toBeInTheDocument();
    // A description is text, never markup, and its full text is the tooltip.
    expect(within(alpha).getByText("<b>搜索模组</b>")).toHaveAttribute("title", "<b>搜索模组</b>");
    const beta = await row("beta");
    expect(within(beta).getByText("来自适配包 · lantern-pack")).toBeInTheDocument();
    expect(within(beta).getByText("npx -y beta-mcp")).toBeInTheDocument();
    expect(within(beta).queryByRole("button", { name: "编辑 Beta" })).toBeNull();
    const gamma = await row("gamma");
    expect(within(gamma).getByText("未启动")).toBeInTheDocument();
    expect(within(gamma).getByRole("button", { name: "取消自动启动" })).toBeInTheDocument();
    expect(within(gamma).getByRole("button", { name: "编辑 Gamma" })).toBeInTheDocument();
  });

  it.each([
    ["a stop under way", "stop", undefined, undefined, "停止中"],
    ["a running server", undefined, { serverId: "a", tools: ["x"] }, undefined, "运行中 · 1 个工具"],
    ["a start under way", "start", undefined, undefined, "启动中"],
    ["a failed start", undefined, undefined, { action: "start", message: "boom" }, "启动失败"],
    ["a failed stop of a stopped server", undefined, undefined, { action: "stop", message: "boom" }, "未启动"],
    ["nothing happened", undefined, undefined, undefined, "未启动"],
  ] as const)("reads %s as its status", (_name, action, connection, error, expected) => {
    expect(statusLabel(action, connection as never, error as never)).toBe(expected);
  });

  it("reads everything again when the start-up restore reports progress", async () => {
    const world: World = { configs: [http("alpha", "Alpha")], connected: {}, startup: [] };
    const { ipc } = setup(world);
    const alpha = await row("alpha");
    expect(within(alpha).getByText("未启动")).toBeInTheDocument();
    world.connected.alpha = ["t1", "t2", "t3"];
    await waitFor(() => expect(ipc.listen).toHaveBeenCalled());
    act(() => ipc.emit(RESTORE_PROGRESS_EVENT, { serverId: "alpha" }));
    expect(await within(alpha).findByText("运行中 · 3 个工具")).toBeInTheDocument();
  });

  it("shows that it could not listen to the restore", async () => {
    const ipc = installIpc({ mcp_list: () => [], mcp_connections: () => [], mcp_startup_requests: () => [] });
    ipc.listen = vi.fn(() => Promise.reject({ key: "error.raw", args: {}, message: "事件通道已关闭" }));
    renderWithClient(<McpToolPanel onboarding />);
    expect(await screen.findByText("事件通道已关闭")).toBeInTheDocument();
    expect(await screen.findByText("尚未配置外部 MCP 连接")).toBeInTheDocument();
  });
});

describe("starting and stopping one server", () => {
  it("asks before a stdio start, showing its command, and then connects it unsandboxed", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [stdio("beta", "Beta", "<i>node</i>", ["server.js"], { enabled: false })], connected: {}, startup: [] });
    await user.click(await screen.findByRole("button", { name: "启动 Beta" }));
    const dialog = await screen.findByRole("dialog", { name: "启动本地 MCP 服务？" });
    expect(within(dialog).getByText("<i>node</i>")).toBeInTheDocument();
    expect(sent(ipc, "mcp_connect")).toEqual([]);
    await user.click(within(dialog).getByRole("button", { name: "启动" }));
    expect(await screen.findByText("Beta 已启动")).toBeInTheDocument();
    expect(sent(ipc, "mcp_update")[0].args.config).toMatchObject({ id: "beta", enabled: true });
    expect(sent(ipc, "mcp_connect")[0].args).toMatchObject({ acceptsUnsandboxedStdio: true, expectedConfig: { id: "beta", enabled: true } });
    expect(await within(await row("beta")).findByText("运行中 · 1 个工具")).toBeInTheDocument();
  });

  it("connects nothing when the stdio start is declined", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [stdio("beta", "Beta", "node", [])], connected: {}, startup: [] });
    await user.click(await screen.findByRole("button", { name: "启动 Beta" }));
    await user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "启动 Beta" })).toBeEnabled());
    expect(sent(ipc, "mcp_connect")).toEqual([]);
    expect(sent(ipc, "mcp_update")).toEqual([]);
  });

  it("stops a running server, and names a failed stop on its row", async () => {
    const user = userEvent.setup();
    setup(
      { configs: [http("alpha", "Alpha"), http("delta", "Delta")], connected: { alpha: [], delta: [] }, startup: [] },
      {
        mcp_disconnect: (args) => {
          if (args.id === "delta") throw { key: "error.raw", args: {}, message: "子进程未能结束" };
          return null;
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "停止 Alpha" }));
    expect(await screen.findByText("Alpha 已停止")).toBeInTheDocument();
    await user.click(await screen.findByRole("button", { name: "停止 Delta" }));
    expect(await within(await row("delta")).findByText("禁用失败：子进程未能结束")).toBeInTheDocument();
  });

  it("cancels the automatic start of a server that is not running", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [http("gamma", "Gamma")], connected: {}, startup: ["gamma"] });
    await user.click(await screen.findByRole("button", { name: "取消自动启动" }));
    expect(await screen.findByText("已取消自动启动")).toBeInTheDocument();
    expect(sent(ipc, "mcp_disconnect")[0].args).toEqual({ id: "gamma" });
    await waitFor(() => expect(screen.queryByRole("button", { name: "取消自动启动" })).toBeNull());
  });
});

describe("the batch control", () => {
  it("disables all when every listed server is connected, outside onboarding", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [http("alpha", "Alpha"), http("delta", "Delta")], connected: { alpha: [], delta: [] }, startup: [] });
    const group = await screen.findByRole("group", { name: "批量管理 MCP 工具" });
    await user.click(await within(group).findByRole("button", { name: "全部禁用" }));
    expect(await screen.findByText("已禁用 2 个连接")).toBeInTheDocument();
    expect(
      sent(ipc, "mcp_disconnect")
        .map((c) => c.args.id)
        .sort(),
    ).toEqual(["alpha", "delta"]);
  });

  it("offers no disabling, no menu and no edit in onboarding", async () => {
    setup({ configs: [http("alpha", "Alpha")], connected: { alpha: [] }, startup: [] }, {}, true);
    const group = await screen.findByRole("group", { name: "批量管理 MCP 工具" });
    expect(await within(group).findByRole("button", { name: "全部启用" })).toBeDisabled();
    expect(within(group).queryByRole("button", { name: "选择批量操作" })).toBeNull();
    expect(screen.queryByRole("button", { name: "编辑 Alpha" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "本地工具" })).toBeNull();
  });

  it("runs the servers of a batch side by side and counts a failure", async () => {
    const user = userEvent.setup();
    const held = deferred<unknown>();
    const started: string[] = [];
    setup(
      { configs: [http("alpha", "Alpha"), http("delta", "Delta")], connected: {}, startup: [] },
      {
        mcp_connect: (args) => {
          const id = (args.expectedConfig as ServerConfig).id;
          started.push(id);
          if (id === "delta") throw { key: "error.raw", args: {}, message: "服务无响应" };
          return held.promise;
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "全部启用" }));
    // Both were asked before the first answered.
    await waitFor(() => expect(started.sort()).toEqual(["alpha", "delta"]));
    expect(screen.getByRole("button", { name: "正在启用…" })).toBeDisabled();
    held.resolve({ serverId: "alpha", tools: [] });
    expect(await screen.findByText("已启用 1 个连接，1 个失败")).toBeInTheDocument();
    const delta = await row("delta");
    expect(within(delta).getByText("服务无响应")).toBeInTheDocument();
    expect(within(delta).getByText("启动失败")).toBeInTheDocument();
  });

  it("sends nothing for a stdio server until its command was accepted with the tick", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({
      configs: [http("alpha", "Alpha"), stdio("beta", "Beta", "npx", ["-y", "beta-mcp"], { plugin_slug: "lantern-pack" })],
      connected: {},
      startup: [],
    });
    await user.click(await screen.findByRole("button", { name: "全部启用" }));
    const dialog = await screen.findByRole("dialog", { name: "启动本地 MCP 服务？" });
    expect(within(dialog).getByText("npx -y beta-mcp")).toBeInTheDocument();
    const confirm = within(dialog).getByRole("button", { name: "全部启用" });
    expect(confirm).toBeDisabled();
    fireEvent.click(confirm);
    expect(sent(ipc, "mcp_connect")).toEqual([]);
    await user.click(within(dialog).getByRole("checkbox"));
    await user.click(confirm);
    expect(await screen.findByText("已启用 2 个连接")).toBeInTheDocument();
    const connects = sent(ipc, "mcp_connect").map((c) => c.args);
    expect(connects).toHaveLength(2);
    expect(connects.find((a) => (a.expectedConfig as ServerConfig).id === "beta")!.acceptsUnsandboxedStdio).toBe(true);
    expect(connects.find((a) => (a.expectedConfig as ServerConfig).id === "alpha")!.acceptsUnsandboxedStdio).toBe(false);
  });

  it("starts nothing of a batch whose stdio confirmation is cancelled", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [http("alpha", "Alpha"), stdio("beta", "Beta", "node", [])], connected: {}, startup: [] });
    await user.click(await screen.findByRole("button", { name: "全部启用" }));
    await user.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(ipc.calls.filter((c) => c.command === "mcp_connect" || c.command === "mcp_update")).toEqual([]);
  });

  it("offers both actions in its menu and stops servers waiting for start-up too", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [http("alpha", "Alpha"), http("gamma", "Gamma")], connected: { alpha: [] }, startup: ["gamma"] });
    await user.click(await screen.findByRole("button", { name: "选择批量操作" }));
    await user.click(screen.getByRole("menuitem", { name: "全部禁用" }));
    expect(await screen.findByText("已禁用 2 个连接")).toBeInTheDocument();
    expect(
      sent(ipc, "mcp_disconnect")
        .map((c) => c.args.id)
        .sort(),
    ).toEqual(["alpha", "gamma"]);
  });
});

describe("the editor", () => {
  const openNew = async (user: ReturnType<typeof userEvent.setup>) => {
    await user.click(await screen.findByRole("button", { name: "添加连接" }));
    return screen.findByRole("dialog", { name: "添加 MCP 连接" });
  };

  it("refuses a credential link with user information before any command", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [], connected: {}, startup: [] });
    const dialog = await openNew(user);
    await user.type(within(dialog).getByLabelText("获取 Key 链接（可选）"), "https://user:pw@example.com/keys");
    await user.click(within(dialog).getByRole("button", { name: "保存" }));
    expect(await within(dialog).findByText(CREDENTIAL_URL_TEXT)).toBeInTheDocument();
    expect(ipc.calls.filter((c) => c.command === "mcp_create" || c.command === "mcp_update")).toEqual([]);
  });

  it("keeps the dialog with the parse error when the environment JSON does not parse", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [], connected: {}, startup: [] });
    const dialog = await openNew(user);
    fireEvent.change(within(dialog).getByLabelText("传输"), { target: { value: "stdio" } });
    fireEvent.change(within(dialog).getByLabelText("环境变量与密钥引用 JSON"), { target: { value: '{"API_KEY": ' } });
    await user.click(within(dialog).getByRole("button", { name: "保存" }));
    let parseError = "";
    try {
      JSON.parse('{"API_KEY": ');
    } catch (failure) {
      parseError = (failure as Error).message;
    }
    expect(await within(dialog).findByText(parseError)).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "添加 MCP 连接" })).toBeInTheDocument();
    expect(sent(ipc, "mcp_create")).toEqual([]);
  });

  it.each([
    [
      "a stdio configuration without url and bearer reference",
      { transport: "stdio", command: " uvx ", argsText: "--from\nlantern mcp\n\n", envText: '{"LANTERN_KEY": "mcp.lantern.key"}' },
      {
        transport: "stdio",
        command: "uvx",
        args: ["--from", "lantern mcp"],
        url: null,
        bearer_secret_ref: null,
        env_secret_refs: { LANTERN_KEY: "mcp.lantern.key" },
      },
    ],
    [
      "an HTTP configuration without command and arguments",
      { transport: "streamable_http", url: " https://mcp.example.com/mcp ", bearer: "mcp.example.key" },
      {
        transport: "streamable_http",
        command: null,
        args: [],
        url: "https://mcp.example.com/mcp",
        bearer_secret_ref: "mcp.example.key",
        env_secret_refs: {},
      },
    ],
  ] as const)("sends %s", (_name, patch, expected) => {
    // Both transports' fields are filled: only the chosen one's are sent.
    const base = stdio("custom_1", "Mixed", "node", ["a"], {
      url: "https://left.example/mcp",
      bearer_secret_ref: "mcp.left",
      env_secret_refs: { OLD: "mcp.old" },
    });
    const draft = { ...draftFromConfig(base), ...patch, description: "  ", credentialUrl: " https://example.com/keys " };
    const result = configFromDraft(base, draft);
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.config).toEqual({
      id: "custom_1",
      name: "Mixed",
      description: null,
      credential_url: "https://example.com/keys",
      enabled: true,
      builtin: false,
      plugin_slug: null,
      ...expected,
    });
  });

  it("creates a new connection with the defaults and stores an edit of an existing one", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [http("alpha", "Alpha", { description: "旧描述" })], connected: {}, startup: [] });
    const created = await openNew(user);
    expect(within(created).getByLabelText("名称")).toHaveValue("自定义 MCP");
    expect(within(created).getByLabelText("URL")).toHaveValue("https://");
    await user.type(within(created).getByLabelText("URL"), "new.example.com/mcp");
    await user.click(within(created).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const config = sent(ipc, "mcp_create")[0].args.config as ServerConfig;
    expect(config.id).toMatch(/^custom_\d+$/);
    expect(config).toMatchObject({ name: "自定义 MCP", url: "https://new.example.com/mcp", enabled: false, builtin: false });

    await user.click(screen.getByRole("button", { name: "编辑 Alpha" }));
    const edited = await screen.findByRole("dialog", { name: "编辑 MCP 连接" });
    await user.clear(within(edited).getByLabelText("描述（可选）"));
    await user.type(within(edited).getByLabelText("描述（可选）"), "新描述");
    await user.click(within(edited).getByRole("button", { name: "保存" }));
    await waitFor(() => expect(sent(ipc, "mcp_update")).toHaveLength(1));
    expect(sent(ipc, "mcp_update")[0].args.config).toMatchObject({ id: "alpha", description: "新描述" });
  });

  it("names the Oruvo key reference and allows an anonymous connection", async () => {
    const user = userEvent.setup();
    setup({
      configs: [http("marrowick_oruvo", "Oruvo MCP", { url: "https://www.oruvo.com/mcp/", bearer_secret_ref: "mcp.marrowick_oruvo.api_key" })],
      connected: {},
      startup: [],
    });
    await user.click(await screen.findByRole("button", { name: "编辑 Oruvo MCP" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByLabelText("Oruvo API Key 引用")).toHaveValue("mcp.marrowick_oruvo.api_key");
    expect(within(dialog).getByText("留空可匿名连接。")).toBeInTheDocument();
  });

  it("removes a connection after its confirmation", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [http("alpha", "Alpha")], connected: {}, startup: [] });
    await user.click(await screen.findByRole("button", { name: "编辑 Alpha" }));
    const dialog = await screen.findByRole("dialog");
    await user.click(within(dialog).getByRole("button", { name: "移除配置" }));
    expect(within(dialog).getByText("移除 Alpha 的连接配置并断开连接。本地加密凭据仍会保留。")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "确认移除" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(sent(ipc, "mcp_remove")[0].args).toEqual({ id: "alpha" });
  });

  it.each([
    ["an https address", "https://example.com/keys", true],
    ["an http address", "http://127.0.0.1:8080/k", true],
    ["a user name", "https://user@example.com", false],
    ["a password", "https://:pw@example.com", false],
    ["a blank", "https://example.com/a b", false],
    ["a backslash", "https://example.com\\keys", false],
    ["another scheme", "ftp://example.com", false],
    ["no address at all", "example.com/keys", false],
  ])("judges a credential link with %s", (_name, link, valid) => {
    expect(validCredentialUrl(link)).toBe(valid);
  });
});

describe("the credentials", () => {
  it("gives each distinct reference one field, the bearer first, shared names joined", () => {
    const config = http("modio", "mod.io", {
      bearer_secret_ref: "mcp.modio.token",
      env_secret_refs: { MODIO_KEY: "mcp.modio.api_key", MODIO_BASE: "mcp.modio.base", ALT_KEY: "mcp.modio.api_key" },
    });
    expect(credentialFields(config)).toEqual([
      { ref: "mcp.modio.token", label: "Bearer 密钥" },
      { ref: "mcp.modio.api_key", label: "ALT_KEY / MODIO_KEY" },
      { ref: "mcp.modio.base", label: "MODIO_BASE" },
    ]);
    expect(credentialFields(http("o", "O", { url: "https://www.oruvo.com/mcp", bearer_secret_ref: "mcp.o" }))[0].label).toBe("Oruvo API Key");
  });

  it("stores values in order and stops at the first failing reference", async () => {
    const user = userEvent.setup();
    const { ipc } = setup(
      {
        configs: [stdio("modio", "mod.io", "uvx", [], { env_secret_refs: { A_KEY: "mcp.modio.a", B_KEY: "mcp.modio.b", C_KEY: "mcp.modio.c" } })],
        connected: {},
        startup: [],
      },
      {
        mcp_credential_status: () => ({ "mcp.modio.a": true, "mcp.modio.b": false, "mcp.modio.c": false }),
        set_secret: (args) => {
          if (args.key === "mcp.modio.b") throw { key: "error.raw", args: {}, message: "凭据库已锁定" };
          return null;
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "配置 mod.io 凭据" }));
    const dialog = await screen.findByRole("dialog", { name: "配置 MCP 凭据" });
    expect(await within(dialog).findByText("已配置")).toBeInTheDocument();
    expect(within(dialog).getAllByText("未配置")).toHaveLength(2);
    await user.type(within(dialog).getByLabelText("A_KEY"), "one");
    await user.type(within(dialog).getByLabelText("B_KEY"), "two");
    await user.type(within(dialog).getByLabelText("C_KEY"), "three");
    await user.click(within(dialog).getByRole("button", { name: "保存" }));
    expect(await within(dialog).findByText("B_KEY 保存失败：凭据库已锁定")).toBeInTheDocument();
    expect(sent(ipc, "set_secret").map((c) => c.args)).toEqual([
      { key: "mcp.modio.a", value: "one" },
      { key: "mcp.modio.b", value: "two" },
    ]);
    // The stored value made the status be read again.
    expect(sent(ipc, "mcp_credential_status").length).toBeGreaterThanOrEqual(2);
  });

  it("says the credentials were saved and closes", async () => {
    const user = userEvent.setup();
    const { ipc } = setup(
      {
        configs: [http("alpha", "Alpha", { bearer_secret_ref: "mcp.alpha.key", credential_url: "https://alpha.example.com/keys" })],
        connected: {},
        startup: [],
      },
      {
        mcp_credential_status: () => {
          throw { key: "error.raw", args: {}, message: "无法读取 MCP 凭据状态" };
        },
      },
    );
    await user.click(await screen.findByRole("button", { name: "配置 Alpha 凭据" }));
    const dialog = await screen.findByRole("dialog", { name: "配置 MCP 凭据" });
    expect(await within(dialog).findByText("无法读取配置状态")).toBeInTheDocument();
    expect(within(dialog).getByRole("link", { name: "获取 Key" })).toHaveAttribute("href", "https://alpha.example.com/keys");
    await user.type(within(dialog).getByLabelText("Bearer 密钥"), "secret-value");
    await user.click(within(dialog).getByRole("button", { name: "保存" }));
    expect(await screen.findByText("MCP 凭据已保存")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(sent(ipc, "set_secret")[0].args).toEqual({ key: "mcp.alpha.key", value: "secret-value" });
  });
});

describe("the local tools card", () => {
  it("asks before it opens the local tools and sends the confirmation word", async () => {
    const user = userEvent.setup();
    const { ipc } = setup(
      { configs: [], connected: {}, startup: [] },
      { mcp_server_start: () => ({ running: true, stopping: false, startupRequested: true, endpoint: "http://127.0.0.1:41234/mcp" }) },
    );
    await user.click(await screen.findByRole("button", { name: "开启工具" }));
    const dialog = await screen.findByRole("dialog", { name: "开启本地工具" });
    expect(sent(ipc, "mcp_server_start")).toEqual([]);
    await user.click(within(dialog).getByRole("button", { name: "开启本地工具" }));
    expect(await screen.findByText("本地工具已开启")).toBeInTheDocument();
    // The word the local server's start checks, written out: a changed constant shows here.
    expect(sent(ipc, "mcp_server_start")[0].args).toEqual({ confirmation: "EAVTL_BSEVV_EVV" });
  });

  it.each([
    ["running", { running: true, stopping: false, startupRequested: true, endpoint: "http://127.0.0.1:9/mcp" }, "运行中", "停止工具", "本地工具已停止"],
    [
      "waiting for start-up",
      { running: false, stopping: false, startupRequested: true, endpoint: null },
      "未开启",
      "取消本地工具自动启动",
      "已取消本地工具自动启动",
    ],
  ])("stops the local tools when %s", async (_name, status, badge, button, done) => {
    const user = userEvent.setup();
    const { ipc } = setup({ configs: [], connected: {}, startup: [] }, { mcp_server_status: () => status, mcp_server_stop: () => null });
    const card = (await screen.findByRole("heading", { name: "本地工具" })).closest("section")!;
    expect(await within(card).findByText(badge)).toBeInTheDocument();
    if (status.endpoint) expect(within(card).getByText(status.endpoint)).toBeInTheDocument();
    await user.click(within(card).getByRole("button", { name: button }));
    expect(await screen.findByText(done)).toBeInTheDocument();
    expect(sent(ipc, "mcp_server_stop")).toHaveLength(1);
  });

  it("offers nothing while the server drains its calls", async () => {
    setup(
      { configs: [], connected: {}, startup: [] },
      { mcp_server_status: () => ({ running: false, stopping: true, startupRequested: false, endpoint: null }) },
    );
    const card = (await screen.findByRole("heading", { name: "本地工具" })).closest("section")!;
    expect(await within(card).findByText("正在等待事务完成")).toBeInTheDocument();
    expect(within(card).queryByRole("button")).toBeNull();
  });
});
