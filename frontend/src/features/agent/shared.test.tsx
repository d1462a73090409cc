// The pieces the Agent page shares with other pages: titles and groups of conversations, the
// reasoning labels, the rename rule, the Markdown renderer and the start of an MCP server.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { conversationTitle, groupConversations, titleInGroup, validConversationName, type ConversationSummary } from "./conversations";
import { reasoningEffortLabel, reasoningEffortLevels } from "./reasoning";
import { Markdown } from "../../shared/components/Markdown";
import { startMcpServer, useStdioConfirmation, type McpServerConfig } from "../../shared/components/mcpStart";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { installIpc, removeIpc } from "../../test/ipc";
import { AttachmentThumb } from "./components/AttachmentChips";

beforeEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));
afterEach(() => removeIpc());

const row = (id: string, patch: Partial<ConversationSummary> = {}): ConversationSummary => ({
  id,
  title: id,
  game_id: null,
  archived: false,
  pinned: false,
  message_count: 1,
  ...patch,
});

describe("conversation titles and groups", () => {
  it.each([
    ["a pending automatic title", { title: "旧", auto_title_pending: true }, "新对话"],
    ["a stored title", { title: "整理 Mod" }, "整理 Mod"],
    ["an empty title", { title: "" }, "未命名对话"],
  ])("%s", (_name, patch, expected) => {
    expect(conversationTitle(row("c", patch))).toBe(expected);
  });

  it("gathers a category where its first row stood and keeps pinned rows apart", () => {
    const rows = [
      row("p", { pinned: true, category: "install" }),
      row("a"),
      row("i1", { category: "install" }),
      row("b"),
      row("i2", { category: "install" }),
      row("r1", { category: "remove" }),
    ];
    const groups = groupConversations(rows);
    expect(groups.pinned.map((r) => r.id)).toEqual(["p"]);
    expect(groups.recentCount).toBe(5);
    expect(groups.recent.map((item) => (item.type === "row" ? item.row.id : `${item.category}:${item.rows.map((r) => r.id).join(",")}`))).toEqual([
      "a",
      "install:i1,i2",
      "b",
      "remove:r1",
    ]);
  });

  it.each([
    ["full-width colon", "安装 Mod：SkyUI", false, "SkyUI"],
    ["ASCII colon", "安装 Mod:SkyUI", false, "SkyUI"],
    ["nothing after the label", "安装 Mod：", false, "安装 Mod："],
    ["pinned", "安装 Mod：SkyUI", true, "安装 Mod：SkyUI"],
  ])("a title in the install group with %s", (_name, title, pinned, expected) => {
    expect(titleInGroup(row("c", { title, pinned, category: "install" }))).toBe(expected);
  });

  it("counts a name's length in code points", () => {
    const astral = "😀";
    expect(validConversationName(astral.repeat(60))).toBe(true);
    expect(validConversationName(astral.repeat(61))).toBe(false);
    expect(validConversationName("   ")).toBe(false);
    expect(validConversationName(` ${"a".repeat(60)} `)).toBe(true);
  });
});

describe("reasoning labels", () => {
  it("lists the eight levels in order with their full labels", () => {
    expect(reasoningEffortLevels.map(reasoningEffortLabel)).toEqual([
      "关闭（none）",
      "极低（minimal）",
      "低（low）",
      "中（medium）",
      "高（high）",
      "极高（xhigh）",
      "最高（max）",
      "超高（ultra）",
    ]);
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(reasoningEffortLabel("high")).toBe("High（high）");
  });
});

describe("Markdown", () => {
  it("shows raw HTML as text and never loads an image", () => {
    const { container } = render(
      <Markdown text={'before <img src=x onerror="alert(1)"> after\n\n![a cat](http://127.0.0.1/cat.png) ![](http://127.0.0.1/x.png)'} />,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(screen.getByText("a cat")).toBeInTheDocument();
    expect(screen.getByText("远程图片")).toBeInTheDocument();
  });

  it("keeps tables, task lists and strike-through", () => {
    const { container } = render(<Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~old~~"} />);
    expect(container.querySelector("table")).not.toBeNull();
    expect(container.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(container.querySelector("del")).not.toBeNull();
  });

  // The test's document lays nothing out: a box's content is as wide as the box unless a case
  // gives it more.
  it.each([
    { what: "fits", contentWidth: 0, stop: [null, null, null, null] },
    { what: "is wider than its box", contentWidth: 900, stop: ["0", "表格", "0", "代码块"] },
  ])(
    "keeps a short cell on its line, wraps a long one, and makes a table or code block a named stop of the keyboard only where it $what",
    ({ contentWidth, stop }) => {
      const scrollWidth = vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(contentWidth);
      try {
        const text =
          "| Mod | Version | Notes |\n|---|---|---|\n| HighResolutionLeatherArmorRetexture | v1.2.3-beta_final | Replaces every leather texture |\n\n```\nwide\n```";
        const { container } = render(<Markdown text={text} />);
        const cells = [...container.querySelectorAll("td")].map((cell) => [cell.textContent, cell.className]);
        expect(cells).toEqual([
          ["HighResolutionLeatherArmorRetexture", "cell-long"],
          ["v1.2.3-beta_final", "cell-short"],
          ["Replaces every leather texture", "cell-long"],
        ]);
        const [table, code] = [container.querySelector(".markdown-table")!, container.querySelector("pre")!];
        expect([table.getAttribute("tabindex"), table.getAttribute("aria-label"), code.getAttribute("tabindex"), code.getAttribute("aria-label")]).toEqual(
          stop,
        );
        if (contentWidth > 0) expect(screen.getByRole("region", { name: "代码块" })).toBe(code);
      } finally {
        scrollWidth.mockRestore();
      }
    },
  );

  it("lets a path or an address wrap after each separator, the text unchanged", () => {
    const { container } = render(<Markdown text={"Keep /mnt/second/Games as it is, see https://example.org/mods/a"} />);
    expect(container.textContent).toBe("Keep /mnt/second/Games as it is, see https://example.org/mods/a");
    expect(container.querySelectorAll("p > wbr")).toHaveLength(3);
    expect(container.querySelectorAll("a wbr")).toHaveLength(4);
  });

  it("opens http and https links in any case through the opener, once; others stay text", async () => {
    const ipc = installIpc({ "plugin:opener|open_url": () => null });
    const { container } = render(<Markdown text={"[bad](javascript:alert(1)) [file](file:///etc/passwd) [site](HTTPS://Example.com/a)"} />);
    expect(container.querySelectorAll("a")).toHaveLength(1);
    expect(screen.getByText("bad").closest("a")).toBeNull();
    expect(screen.getByText("file").closest("a")).toBeNull();
    fireEvent.click(screen.getByRole("link", { name: "site" }));
    await waitFor(() => expect(ipc.calls).toHaveLength(1));
    expect(ipc.calls[0]).toEqual({ command: "plugin:opener|open_url", args: { url: "HTTPS://Example.com/a" } });
  });
});

describe("startMcpServer", () => {
  const stdio: McpServerConfig = { id: "markitdown", transport: "stdio", command: "uvx", args: ["markitdown-mcp"], enabled: false, builtin: true };

  it("starts nothing when the user does not confirm a stdio server", async () => {
    const ipc = installIpc({ mcp_update: () => null, mcp_connect: () => null });
    expect(await startMcpServer(stdio, async () => false)).toBe("declined");
    expect(ipc.calls).toEqual([]);
  });

  it.each([
    ["a disabled stdio server, confirmed", stdio, ["mcp_update", "mcp_connect"], true],
    ["a stdio server of an adapter package", { ...stdio, plugin_slug: "pack" }, ["mcp_connect"], true],
    ["an enabled HTTP server, without asking", { ...stdio, transport: "streamable_http", enabled: true }, ["mcp_connect"], false],
  ])("%s", async (_name, config, commands, unsandboxed) => {
    const ipc = installIpc({ mcp_update: () => null, mcp_connect: () => null });
    const confirm = vi.fn(async () => true);
    expect(await startMcpServer(config, confirm)).toBe("started");
    expect(confirm).toHaveBeenCalledTimes(unsandboxed ? 1 : 0);
    expect(ipc.calls.map((c) => c.command)).toEqual(commands);
    expect(ipc.calls.at(-1)!.args).toEqual({ expectedConfig: { ...config, enabled: true }, acceptsUnsandboxedStdio: unsandboxed });
  });

  it("shows the command and its arguments as text before a stdio start", async () => {
    let confirm!: (c: McpServerConfig) => Promise<boolean>;
    function Probe() {
      const confirmation = useStdioConfirmation();
      confirm = confirmation.confirm;
      return <>{confirmation.dialog}</>;
    }
    render(<Probe />);
    let answer!: Promise<boolean>;
    act(() => {
      answer = confirm({ ...stdio, command: "<b>node</b>", args: ["--flag", "<i>x</i>"] });
    });
    expect(await screen.findByRole("dialog", { name: "启动本地 MCP 服务？" })).toBeInTheDocument();
    expect(screen.getByText("<b>node</b>")).toBeInTheDocument();
    expect(screen.getByText("<i>x</i>")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(await answer).toBe(false);
  });
});

describe("attachment thumbnails", () => {
  it.each([
    ["an inline PNG", "data:image/png;base64,iVBORw0KGgo=", true],
    ["an outside address", "http://127.0.0.1/x.png", false],
    ["an inline SVG", "data:image/svg+xml;base64,PHN2Zy8+", false],
  ])("draw %s: %s", (_name, dataUrl, drawn) => {
    const { container } = render(<AttachmentThumb attachment={{ kind: "image", name: "<b>x</b>.png", dataUrl }} onOpen={() => {}} />);
    expect(container.querySelector("img") !== null).toBe(drawn);
    expect(screen.getByText("<b>x</b>.png")).toBeInTheDocument();
  });
});
