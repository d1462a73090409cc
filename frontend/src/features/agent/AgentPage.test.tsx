// The Agent page against a swapped command channel: sending, the per-turn choices, the sidebar,
// attachments with the MarkItDown start, retries and renames.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { agentEventStore, resetAgentEventsForTests } from "./eventStore";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { turn } from "../../test/agentEvents";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { renderWithClient } from "../../test/renderShell";
import AgentPage from "./AgentPage";

const SETTINGS = {
  model: "m1",
  models: [
    { id: "m1", display_name: "Model One", reasoning_levels: ["low", "high"] },
    { id: "m2", display_name: "Plain", reasoning_levels: null },
  ],
  permission_mode: "request_approval",
};

const summary = (id: string, patch: Record<string, unknown> = {}) => ({
  id,
  title: "",
  game_id: null,
  archived: false,
  pinned: false,
  message_count: 0,
  auto_title_pending: true,
  permission_mode: null,
  ...patch,
});

// A back end with one preferences record that `set_composer_preferences` rewrites.
function backend(overrides: Record<string, CommandHandler> = {}) {
  const stored = { value: { model: null, reasoning_effort: null, permission_mode: null } as Record<string, unknown> };
  const handlers: Record<string, CommandHandler> = {
    list_conversations: () => [],
    get_settings: () => SETTINGS,
    get_composer_preferences: () => stored.value,
    set_composer_preferences: (args) => {
      stored.value = args.preferences as Record<string, unknown>;
      return null;
    },
    list_games: () => [],
    create_conversation: () => summary("c-new"),
    get_conversation: (args) => ({ conversation: summary(String(args.id)), messages: [] }),
    start_turn: () => "turn-1",
    replay_agent_events: () => [],
    ...overrides,
  };
  return { ipc: installIpc(handlers), stored };
}

const requests = (ipc: ReturnType<typeof installIpc>, command: string) =>
  ipc.calls.filter((c) => c.command === command).map((c) => (c.args.request ?? c.args) as Record<string, unknown>);

beforeEach(() => {
  localStorage.clear();
  resetShellStoreForTests();
  resetAgentEventsForTests();
  clearNoticesForTests();
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
});
afterEach(() => removeIpc());

async function typeMessage(text: string) {
  const box = await screen.findByRole("textbox", { name: "告诉 Agent 你想做什么" });
  await waitFor(() => expect(box).toBeEnabled());
  fireEvent.change(box, { target: { value: text } });
  return box;
}

const sendButton = () => screen.getByRole("button", { name: "发送消息" });

describe("sending", () => {
  it("starts one turn for two quick clicks on send", async () => {
    const start = deferred<string>();
    const { ipc } = backend({ start_turn: () => start.promise });
    renderWithClient(<AgentPage />);
    await typeMessage("整理我的 Mod");
    const button = sendButton();
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(requests(ipc, "start_turn")).toHaveLength(1));
    start.resolve("turn-1");
    await waitFor(() => expect(screen.getByRole("textbox", { name: "告诉 Agent 你想做什么" })).toHaveValue(""));
    expect(requests(ipc, "create_conversation")).toEqual([{ title: "", gameId: null, workspaceGameIds: null }]);
    expect(requests(ipc, "start_turn")).toEqual([
      { conversationId: "c-new", content: "整理我的 Mod", permissionMode: null, model: null, reasoningEffort: null },
    ]);
  });

  it("sends null for the conversation's setting, and without a choice the last mode sent", async () => {
    const { ipc, stored } = backend();
    const first = renderWithClient(<AgentPage />);
    await typeMessage("一");
    fireEvent.click(await screen.findByRole("button", { name: "本轮权限策略" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "完全信任" }));
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "start_turn")).toHaveLength(1));
    expect(requests(ipc, "start_turn")[0].permissionMode).toBe("full_trust");
    await waitFor(() => expect(stored.value.permission_mode).toBe("full_trust"));

    await waitFor(() => expect(screen.getByRole("textbox", { name: "告诉 Agent 你想做什么" })).toHaveValue(""));
    fireEvent.click(screen.getByRole("button", { name: "本轮权限策略" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "会话设置" }));
    await typeMessage("二");
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "start_turn")).toHaveLength(2));
    expect(requests(ipc, "start_turn")[1].permissionMode).toBeNull();

    // A new window: no choice made, so the stored mode of the last turn applies.
    first.unmount();
    resetShellStoreForTests();
    const again = backend({ get_composer_preferences: () => ({ model: null, reasoning_effort: null, permission_mode: "auto_approve" }) });
    renderWithClient(<AgentPage />);
    await typeMessage("三");
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(again.ipc, "start_turn")).toHaveLength(1));
    expect(requests(again.ipc, "start_turn")[0].permissionMode).toBe("auto_approve");
  });

  it("hides the reasoning control for a model without levels and sends no level", async () => {
    const { ipc } = backend();
    renderWithClient(<AgentPage />);
    await typeMessage("你好");
    fireEvent.click(await screen.findByRole("button", { name: "推理强度 · 服务默认" }));
    fireEvent.change(screen.getByRole("slider", { name: "推理强度" }), { target: { value: "2" } });
    expect(screen.getByRole("button", { name: "推理强度 · 高（high）" })).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "本轮模型" }));
    fireEvent.click(within(screen.getByRole("menu", { name: "本轮模型" })).getByRole("menuitemradio", { name: "Plain" }));
    expect(screen.queryByRole("button", { name: /^推理强度/ })).toBeNull();
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "start_turn")).toHaveLength(1));
    expect(requests(ipc, "start_turn")[0]).toMatchObject({ model: "m2", reasoningEffort: null });
  });

  it("sends the chosen level of a model that offers it", async () => {
    const { ipc } = backend();
    renderWithClient(<AgentPage />);
    await typeMessage("你好");
    fireEvent.click(await screen.findByRole("button", { name: "推理强度 · 服务默认" }));
    fireEvent.change(screen.getByRole("slider", { name: "推理强度" }), { target: { value: "1" } });
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "start_turn")).toHaveLength(1));
    expect(requests(ipc, "start_turn")[0]).toMatchObject({ model: null, reasoningEffort: "low" });
  });
});

describe("a long history", () => {
  it("draws only the conversations and messages in view, and always the last message", async () => {
    const conversations = Array.from({ length: 500 }, (_, i) =>
      summary(`c${i}`, { title: `对话 ${String(i).padStart(3, "0")}`, auto_title_pending: false, message_count: 400 }),
    );
    const messages = Array.from({ length: 400 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: `消息 ${i}` }));
    backend({
      list_conversations: () => conversations,
      get_conversation: (args) => ({ conversation: conversations.find((c) => c.id === args.id), messages }),
    });
    shellStore.openConversation("c0");
    renderWithClient(<AgentPage />);
    expect(await screen.findByText("消息 399")).toBeInTheDocument();
    const sidebar = screen.getByRole("complementary", { name: "最近对话" });
    const rows = within(sidebar).getAllByRole("button", { name: /^对话 \d{3}$/ });
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(100);
    expect(within(sidebar).queryByText("对话 499")).toBeNull();
    const drawn = document.querySelectorAll("article.message");
    expect(drawn.length).toBeGreaterThan(1);
    expect(drawn.length).toBeLessThan(60);
    expect(screen.queryByText("消息 200")).toBeNull();
  });

  // The sidebar's rows of a name, drawn: none past the window, and each telling its place.
  const drawnRows = (pattern: RegExp) => within(screen.getByRole("complementary", { name: "最近对话" })).queryAllByRole("button", { name: pattern });
  const scrollTo = (top: number) => act(() => document.documentElement.scrollTo({ top }));

  it.each([
    ["pinned", (i: number) => ({ title: `置顶 ${String(i).padStart(4, "0")}`, pinned: true }), /置顶 \d{4}$/, "置顶 1999"],
    ["in an open group", (i: number) => ({ title: `安装 Mod：包 ${String(i).padStart(4, "0")}`, category: "install" }), /^包 \d{4}$/, "包 1999"],
  ])("draws only the rows in view of 2,000 conversations %s and reaches the last", async (_name, patch, pattern, last) => {
    localStorage.setItem("vlm.chat.group.install.expanded", "true");
    const conversations = Array.from({ length: 2000 }, (_, i) => summary(`c${i}`, { auto_title_pending: false, message_count: 1, ...patch(i) }));
    backend({ list_conversations: () => conversations });
    renderWithClient(<AgentPage />);
    await waitFor(() => expect(drawnRows(pattern).length).toBeGreaterThan(5));
    expect(drawnRows(pattern).length).toBeLessThan(100);
    const first = drawnRows(pattern)[0].closest("li")!;
    expect(first).toHaveAttribute("aria-posinset", "1");
    expect(first).toHaveAttribute("aria-setsize", "2000");
    expect(screen.queryByText(last)).toBeNull();
    // A row focused near the top stays drawn, focused and in its place while the list goes far away.
    const focused = drawnRows(pattern).find((button) => button.closest("li")?.getAttribute("aria-posinset") === "4")!;
    act(() => focused.focus());

    scrollTo(10_000_000);
    const end = (await screen.findByText(last)).closest("li")!;
    expect(end).toHaveAttribute("aria-posinset", "2000");
    expect(end).toHaveAttribute("aria-setsize", "2000");
    expect(drawnRows(pattern).length).toBeLessThan(100);
    expect(screen.queryByText(last.replace("1999", "0000"))).toBeNull();
    expect(focused).toHaveFocus();
    expect(focused.closest("li")).toHaveAttribute("aria-posinset", "4");
    expect(focused.closest("li")).toHaveAttribute("aria-setsize", "2000");
  });
});

describe("sidebar", () => {
  it("lists an install conversation by its mod name in the group and in full when pinned", async () => {
    backend({
      list_conversations: () => [
        summary("a", { title: "安装 Mod：SkyUI", category: "install", auto_title_pending: false, message_count: 2 }),
        summary("b", { title: "安装 Mod：USSEP", category: "install", auto_title_pending: false, pinned: true, message_count: 2 }),
      ],
    });
    renderWithClient(<AgentPage />);
    expect(await screen.findByText("安装 Mod：USSEP")).toBeInTheDocument();
    const head = screen.getByRole("button", { name: /^安装 Mod 1个对话/ });
    expect(head).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(head);
    expect(await screen.findByText("SkyUI")).toBeInTheDocument();
    expect(screen.queryByText("安装 Mod：SkyUI")).toBeNull();
    expect(localStorage.getItem("vlm.chat.group.install.expanded")).toBe("true");
  });

  it("cannot save a name of 61 code points", async () => {
    const { ipc } = backend({
      list_conversations: () => [summary("a", { title: "旧名", auto_title_pending: false, message_count: 1 })],
      rename_conversation: () => null,
    });
    renderWithClient(
      <>
        <AgentPage />
        <NoticesArea />
      </>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "对话操作：旧名" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    const field = screen.getByRole("textbox", { name: "对话名称" });
    fireEvent.change(field, { target: { value: "😀".repeat(61) } });
    expect(screen.getByRole("button", { name: "保存" })).toBeDisabled();
    fireEvent.submit(field.closest("form")!);
    fireEvent.change(field, { target: { value: ` ${"😀".repeat(60)} ` } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("对话已重命名");
    expect(requests(ipc, "rename_conversation")).toEqual([{ id: "a", title: "😀".repeat(60) }]);
  });
});

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function fileInput() {
  return screen.getByTestId("composer-file-input") as HTMLInputElement;
}

describe("attachments", () => {
  it("takes a pasted image as an attachment and lets pasted text through", async () => {
    backend();
    renderWithClient(<AgentPage />);
    const box = await typeMessage("");
    const textPaste = fireEvent.paste(box, { clipboardData: { files: [], items: [{ kind: "string", type: "text/plain" }], getData: () => "字" } });
    expect(textPaste).toBe(true);
    expect(screen.queryByRole("list", { name: "待发送附件" })).toBeNull();

    const image = new File([PNG], "shot.png", { type: "image/png" });
    const imagePaste = fireEvent.paste(box, { clipboardData: { files: [image], items: [] } });
    expect(imagePaste).toBe(false);
    const preview = await screen.findByRole("button", { name: "预览 shot.png" });
    expect(preview.querySelector("img")!.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
  });

  it.each([
    ["an empty file", new File([], "empty.txt", { type: "text/plain" }), "附件为空，请选择包含内容的文件。"],
    ["a BMP image", new File([new Uint8Array([0x42, 0x4d, 1])], "pic.bmp", { type: "" }), "请将图片另存为 PNG、JPEG、WebP 或 GIF 后添加。"],
  ])("refuses %s", async (_name, file, text) => {
    const { ipc } = backend();
    renderWithClient(<AgentPage />);
    await typeMessage("看看这个");
    fireEvent.change(fileInput(), { target: { files: [file] } });
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(sendButton()).toBeDisabled();
    expect(ipc.calls.some((c) => c.command === "begin_agent_attachment")).toBe(false);
  });

  const MARKITDOWN = { id: "markitdown", name: "MarkItDown", builtin: true, transport: "stdio", command: "uvx", args: ["markitdown-mcp"], enabled: false };

  function consentBackend(servers: unknown[]) {
    let converts = 0;
    return backend({
      begin_agent_attachment: () => null,
      cancel_agent_attachment: () => null,
      convert_agent_attachment: () => {
        converts++;
        if (converts === 1) throw { code: "consent_required", message: "需要启动 MarkItDown" };
        return "# 报告\n\n正文";
      },
      mcp_list: () => servers,
      mcp_update: () => null,
      mcp_connect: () => null,
    });
  }

  it("waits for the MarkItDown start and converts after it without the file being added again", async () => {
    const { ipc } = consentBackend([MARKITDOWN]);
    renderWithClient(<AgentPage />);
    await typeMessage("");
    fireEvent.change(fileInput(), {
      target: { files: [new File(["PK"], "report.docx", { type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" })] },
    });
    expect(await screen.findByText("等待启动 MarkItDown MCP")).toBeInTheDocument();
    expect(ipc.calls.filter((c) => c.command === "cancel_agent_attachment")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "启动 MarkItDown MCP" }));
    const dialog = await screen.findByRole("dialog", { name: "启动本地 MCP 服务？" });
    expect(within(dialog).getByText("uvx")).toBeInTheDocument();
    expect(within(dialog).getByText("markitdown-mcp")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "启动" }));

    const chip = await screen.findByRole("button", { name: "预览 report.docx" });
    expect(within(chip).getByText("Markdown")).toBeInTheDocument();
    expect(screen.getAllByRole("listitem").filter((li) => li.classList.contains("attachment-chip"))).toHaveLength(1);
    expect(requests(ipc, "mcp_connect")).toEqual([{ expectedConfig: { ...MARKITDOWN, enabled: true }, acceptsUnsandboxedStdio: true }]);
    expect(ipc.calls.map((c) => c.command).filter((c) => c.startsWith("mcp_"))).toEqual(["mcp_list", "mcp_update", "mcp_connect"]);
    // The document went as raw bytes with its name and conversion id in the headers.
    const converts = (ipc.invoke as unknown as { mock: { calls: unknown[][] } }).mock.calls.filter((c) => c[0] === "convert_agent_attachment");
    expect(converts).toHaveLength(2);
    expect(converts[1][1]).toBeInstanceOf(ArrayBuffer);
    expect((converts[1][2] as { headers: Record<string, string> }).headers["x-attachment-name"]).toBe("report.docx");
  });

  it("starts nothing when the stdio start is not confirmed", async () => {
    const { ipc } = consentBackend([MARKITDOWN]);
    renderWithClient(<AgentPage />);
    await typeMessage("");
    fireEvent.change(fileInput(), { target: { files: [new File(["PK"], "a.docx", { type: "" })] } });
    fireEvent.click(await screen.findByRole("button", { name: "启动 MarkItDown MCP" }));
    const dialog = await screen.findByRole("dialog", { name: "启动本地 MCP 服务？" });
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(screen.getByRole("button", { name: "启动 MarkItDown MCP" })).toBeEnabled());
    expect(ipc.calls.filter((c) => c.command === "mcp_update" || c.command === "mcp_connect")).toEqual([]);
    expect(screen.getByText("等待启动 MarkItDown MCP")).toBeInTheDocument();
  });

  it("asks for the built-in preset when the MarkItDown server is missing", async () => {
    consentBackend([{ ...MARKITDOWN, builtin: false }]);
    renderWithClient(<AgentPage />);
    await typeMessage("");
    fireEvent.change(fileInput(), { target: { files: [new File(["PK"], "a.docx", { type: "" })] } });
    fireEvent.click(await screen.findByRole("button", { name: "启动 MarkItDown MCP" }));
    expect(await screen.findByText("请在「设置 → 工具」中恢复内置 MarkItDown 预设。")).toBeInTheDocument();
  });
});

describe("retrying", () => {
  it("hides every later message until the detail of the new turn arrives", async () => {
    const t1 = turn("c1", "t1");
    const messages = [
      { id: "u1", role: "user", content: "第一问" },
      { id: "a1", role: "assistant", content: "第一答" },
      { id: "u2", role: "user", content: "第二问" },
      { id: "a2", role: "assistant", content: "第二答" },
    ];
    const later = deferred<unknown>();
    let fetches = 0;
    const { ipc } = backend({
      list_conversations: () => [summary("c1", { title: "对话", auto_title_pending: false, message_count: 4 })],
      get_conversation: () => {
        fetches++;
        return fetches === 1 ? { conversation: summary("c1", { title: "对话", auto_title_pending: false }), messages } : later.promise;
      },
      restart_turn: () => "t2",
    });
    agentEventStore.merge([t1(1, "turn-start", { historyThroughSeq: 0 }), t1(5, "done", { status: "done" })]);
    renderWithClient(<AgentPage />);
    fireEvent.click(await screen.findByRole("button", { name: /^对话( |$)/ }));
    expect(await screen.findByText("第二答")).toBeInTheDocument();

    const first = screen.getByText("第一答").closest("article")!;
    fireEvent.click(within(first).getByRole("button", { name: "重试" }));
    await waitFor(() => expect(requests(ipc, "restart_turn")).toHaveLength(1));
    expect(ipc.calls.find((c) => c.command === "restart_turn")!.args).toMatchObject({ messageId: "a1", edit: false });

    const t2 = turn("c1", "t2");
    // The new turn starts again from the first question: nothing from that question on stays.
    act(() => agentEventStore.merge([{ ...t2(6, "turn-start", { historyThroughSeq: 3 }), messageId: "u1" }]));
    await waitFor(() => expect(screen.queryByText("第二答")).toBeNull());
    for (const gone of ["第二问", "第一答"]) expect(screen.queryByText(gone)).toBeNull();

    later.resolve({
      conversation: summary("c1", { title: "对话", auto_title_pending: false }),
      messages: [messages[0], { id: "a3", role: "assistant", content: "重答" }],
    });
    expect(await screen.findByText("重答")).toBeInTheDocument();
    expect(screen.getByText("第一问")).toBeInTheDocument();
    expect(screen.queryByText("第二问")).toBeNull();
  });
});

describe("workspace and running turns", () => {
  it("creates the conversation with the workspace chosen before it existed", async () => {
    const { ipc } = backend({
      list_games: () => [
        { id: "g1", name: "Skyrim" },
        { id: "g2", name: "Fallout" },
      ],
    });
    renderWithClient(<AgentPage />);
    await typeMessage("检查 Skyrim");
    fireEvent.click((await screen.findAllByRole("button", { name: "切换工作区：全部游戏" }))[0]);
    const dialog = await screen.findByRole("dialog", { name: "选择工作区游戏" });
    fireEvent.click(within(dialog).getByRole("button", { name: "清空" }));
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Skyrim" }));
    expect(within(dialog).getByText("已选 1 / 2")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "应用" }));
    expect(await screen.findAllByRole("button", { name: "切换工作区：Skyrim" })).toHaveLength(2);
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "create_conversation")).toHaveLength(1));
    expect(requests(ipc, "create_conversation")[0]).toEqual({ title: "", gameId: "g1", workspaceGameIds: ["g1"] });
    expect(ipc.calls.some((c) => c.command === "set_conversation_workspace")).toBe(false);
  });

  it("streams the reply, shows the usage and stops the running turn", async () => {
    const { ipc } = backend({
      list_conversations: () => [summary("c1", { title: "对话", auto_title_pending: false, message_count: 1 })],
      get_conversation: () => ({
        conversation: summary("c1", { title: "对话", auto_title_pending: false }),
        messages: [{ id: "u1", role: "user", content: "写吧" }],
      }),
      cancel_turn: () => null,
    });
    const t1 = turn("c1", "t1");
    agentEventStore.merge([{ ...t1(1, "turn-start", { historyThroughSeq: 0, permissionMode: "full_trust" }), messageId: "u1" }]);
    renderWithClient(<AgentPage />);
    fireEvent.click(await screen.findByRole("button", { name: /^对话( |$)/ }));
    act(() =>
      agentEventStore.merge([
        { ...t1(2, "delta", { content: "<b>粗</b>", reasoning: "想一想" }), messageId: "a1" },
        { ...t1(3, "usage", { total_tokens: 12345 }), messageId: "a1" },
      ]),
    );
    expect(await screen.findByText("<b>粗</b>")).toBeInTheDocument();
    expect(screen.getByText("思考中")).toBeInTheDocument();
    expect(screen.getByText("12,345 tokens")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "本轮权限策略" })).toHaveTextContent("完全信任");
    fireEvent.click(screen.getByRole("button", { name: "停止生成" }));
    await waitFor(() => expect(requests(ipc, "cancel_turn")).toEqual([{ conversationId: "c1", turnId: "t1" }]));
  });
});

describe("sidebar groups", () => {
  it("opens the group holding the selected conversation and shows a closed group's most urgent state", async () => {
    localStorage.setItem("vlm.chat.group.remove.expanded", "false");
    backend({
      list_conversations: () => [
        summary("r1", {
          title: "删除 Mod：A",
          category: "remove",
          auto_title_pending: false,
          message_count: 1,
          agent_status: { turn_id: "t1", turn_status: "running", event_seq: 1, pending: { approval_id: "p", status: "waiting-approval" } },
        }),
        summary("r2", {
          title: "删除 Mod：B",
          category: "remove",
          auto_title_pending: false,
          message_count: 1,
          agent_status: { turn_id: "t2", turn_status: "running", event_seq: 1 },
        }),
      ],
    });
    renderWithClient(<AgentPage />);
    const head = await screen.findByRole("button", { name: /^删除 Mod 2个对话$/ });
    expect(within(head).getByRole("img", { name: "等待授权" })).toBeInTheDocument();
    act(() => shellStore.setConversation("r2"));
    expect(await screen.findByText("B")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^删除 Mod 2个对话$/ })).toHaveAttribute("aria-expanded", "true");
  });
});

describe("editing and adapter chats", () => {
  it("sends an edited message as a restart with its attachments", async () => {
    const image = { kind: "image", name: "a.png", dataUrl: "data:image/png;base64,iVBORw0KGgo=" };
    const { ipc } = backend({
      list_conversations: () => [summary("c1", { title: "对话", auto_title_pending: false, message_count: 2 })],
      get_conversation: () => ({
        conversation: summary("c1", { title: "对话", auto_title_pending: false }),
        messages: [
          { id: "u1", role: "user", content: "原来的问题", attachments: [image] },
          { id: "a1", role: "assistant", content: "回答" },
        ],
      }),
      restart_turn: () => "t2",
    });
    renderWithClient(<AgentPage />);
    fireEvent.click(await screen.findByRole("button", { name: /^对话( |$)/ }));
    const question = (await screen.findByText("原来的问题")).closest("article")!;
    fireEvent.click(within(question).getByRole("button", { name: "编辑消息" }));
    expect(await screen.findByText("正在编辑消息")).toBeInTheDocument();
    const box = screen.getByRole("textbox", { name: "告诉 Agent 你想做什么" });
    expect(box).toHaveValue("原来的问题");
    fireEvent.change(box, { target: { value: "改过的问题" } });
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "restart_turn")).toHaveLength(1));
    expect(ipc.calls.find((c) => c.command === "restart_turn")!.args).toEqual({
      request: { conversationId: "c1", content: "改过的问题", attachments: [image], permissionMode: null, model: null, reasoningEffort: null },
      messageId: "u1",
      edit: true,
    });
    await waitFor(() => expect(screen.queryByText("正在编辑消息")).toBeNull());
  });

  it.each([
    ["an unedited prompt", null, { kind: "adapter_prompt" }],
    ["a new game name", "Skyrim SE", { kind: "game_rename" }],
  ])("sends %s of an adapter chat with its origin", async (_name, rename, origin) => {
    const { ipc } = backend({ list_games: () => [{ id: "g1", name: "Skyrim" }] });
    shellStore.startAdapterChat({ name: "Skyrim", gameId: "g1" });
    const prompt = shellStore.get().composer.text;
    renderWithClient(<AgentPage />);
    const field = await screen.findByRole("textbox", { name: /^游戏库显示名称/ });
    expect(field).toHaveValue("Skyrim");
    if (rename) fireEvent.change(field, { target: { value: rename } });
    await waitFor(() => expect(sendButton()).toBeEnabled());
    fireEvent.click(sendButton());
    await waitFor(() => expect(requests(ipc, "start_turn")).toHaveLength(1));
    expect(requests(ipc, "create_conversation")).toEqual([{ title: "", gameId: "g1", workspaceGameIds: ["g1"], category: "adapter" }]);
    const sent = ipc.calls.find((c) => c.command === "start_turn")!.args;
    expect(sent.origin).toEqual(origin);
    expect((sent.request as { content: string }).content).toBe(
      rename ? `${prompt}\n\n请在绑定适配包时，将这款游戏在游戏库中的显示名称改为 "${rename}"。` : prompt,
    );
  });

  it("blocks sending while the game name holds a control character", async () => {
    backend({ list_games: () => [{ id: "g1", name: "Skyrim" }] });
    shellStore.startAdapterChat({ name: "Skyrim", gameId: "g1" });
    renderWithClient(<AgentPage />);
    const field = await screen.findByRole("textbox", { name: /^游戏库显示名称/ });
    fireEvent.change(field, { target: { value: "Sky\u0007rim" } });
    expect(await screen.findByText("请输入游戏名称，且不含控制字符。")).toBeInTheDocument();
    expect(sendButton()).toBeDisabled();
  });
});

describe("with no model configured", () => {
  it("says so in the header and on the model button, in the page's language", async () => {
    backend({ get_settings: () => ({ model: "", models: [], permission_mode: "request_approval" }) });
    renderWithClient(<AgentPage />);
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("未配置模型"));
    const button = screen.getByRole("button", { name: "本轮模型" });
    expect(button).toHaveTextContent("未配置模型");
    expect(button).toBeDisabled();
    act(() => applyLocaleState({ locale: "en", effective_locale: "en" }));
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("No model is configured."));
    expect(screen.getByRole("button", { name: "Model for this turn" })).toHaveTextContent("No model is configured.");
  });

  it("shows the failed turn's error in the page's language", async () => {
    backend({
      get_settings: () => ({ model: "", models: [], permission_mode: "request_approval" }),
      list_conversations: () => [summary("c1", { title: "对话", auto_title_pending: false, message_count: 1 })],
      get_conversation: () => ({
        conversation: summary("c1", { title: "对话", auto_title_pending: false }),
        messages: [{ id: "u1", role: "user", content: "你好" }],
      }),
    });
    const t1 = turn("c1", "t1");
    agentEventStore.merge([
      { ...t1(1, "turn-start", { historyThroughSeq: 0 }), messageId: "u1" },
      { ...t1(2, "error", { message: "无效输入: 请先在设置中选择模型" }), messageId: "u1" },
      t1(3, "done", { status: "error" }),
    ]);
    renderWithClient(<AgentPage />);
    fireEvent.click(await screen.findByRole("button", { name: /^对话( |$)/ }));
    expect(await screen.findByText("无效输入: 请先在设置中选择模型")).toBeInTheDocument();
    act(() => applyLocaleState({ locale: "en", effective_locale: "en" }));
    expect(await screen.findByText("Invalid input: Choose a model in Settings first.")).toBeInTheDocument();
  });
});
