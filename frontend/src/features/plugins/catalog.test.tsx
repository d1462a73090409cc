import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests } from "../../shared/stores/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import { filterCatalogue, type CatalogueGame, type CataloguePlugin } from "./catalog";
import { CatalogueBrowser } from "./CatalogueBrowser";
import { resetPluginChangesForTests } from "./pluginChanges";

function plugin(patch: Partial<CataloguePlugin> = {}): CataloguePlugin {
  return {
    id: "11",
    releaseId: "101",
    name: "Harbor Adapter",
    slug: "harbor",
    authorName: "Ada",
    version: "1.2.0",
    platforms: ["windows", "linux", "switch"],
    steamAppId: null,
    description: "Binds <b>Harbor</b>",
    tags: ["UI"],
    ...patch,
  };
}

const HARBOR: CatalogueGame = { name: "Quiet Harbor", slug: "quiet-harbor", aliases: ["QH"], steamAppId: "489830", plugins: [plugin()] };
const FIELD: CatalogueGame = {
  name: "Open Field",
  slug: "open-field",
  aliases: [],
  steamAppId: null,
  plugins: [plugin({ id: "12", releaseId: "102", name: "Field Kit", slug: "field-kit", steamAppId: "1716740", platforms: ["macos"] })],
};

describe("catalogue query", () => {
  it.each<[string, string, string[]]>([
    ["an empty query keeps every game", "  ", ["Quiet Harbor", "Open Field"]],
    ["a Steam app id of the game keeps it though no name holds it", "489830", ["Quiet Harbor"]],
    ["a part of a Steam app id matches nothing", "4898", []],
    ["a plug-in's Steam app id keeps its game", "1716740", ["Open Field"]],
    ["an alias matches regardless of case", "qh", ["Quiet Harbor"]],
    ["a plug-in slug matches after trimming", "  FIELD-K ", ["Open Field"]],
    ["a game slug matches", "quiet-", ["Quiet Harbor"]],
  ])("%s", (_name, query, expected) => {
    expect(filterCatalogue([HARBOR, FIELD], query).map((g) => g.name)).toEqual(expected);
  });
});

function setup(handlers: Record<string, CommandHandler>, props: { initialQuery?: string; onReturn?: (slug: string) => void } = {}) {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    list_manager_plugin_games: () => ({ games: [HARBOR, FIELD], totalGames: 2, skippedEntries: 0 }),
    list_plugins: () => [],
    get_manager_plugin_display: () => ({ coverUrl: null, description: null }),
    ...handlers,
  });
  const view = renderWithClient(
    <>
      <CatalogueBrowser writable {...props} />
      <NoticesArea />
    </>,
  );
  return { ipc, ...view };
}

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
  resetPluginChangesForTests();
});
afterEach(() => removeIpc());

describe("the catalogue browser", () => {
  it("shows a card per plug-in with its line, Steam id and text descriptions", async () => {
    const { container } = setup({});
    const card = await screen.findByRole("article", { name: "Harbor Adapter" });
    expect(within(card).getByText("Quiet Harbor")).toBeInTheDocument();
    expect(within(card).getByText("Ada · 1.2.0 · Windows / Linux / switch")).toBeInTheDocument();
    expect(within(card).getByText("Steam App ID 489830")).toBeInTheDocument();
    expect(within(card).getByText("Binds <b>Harbor</b>")).toBeInTheDocument();
    expect(container.querySelector("b")).toBeNull();
    expect(within(screen.getByRole("article", { name: "Field Kit" })).getByText("Steam App ID 1716740")).toBeInTheDocument();
  });

  it("installs under the lock and ignores a second install while the first runs", async () => {
    const user = userEvent.setup();
    const running = deferred<unknown>();
    const { ipc } = setup({ install_manager_plugin: () => running.promise });
    const harbor = await screen.findByRole("article", { name: "Harbor Adapter" });
    const field = screen.getByRole("article", { name: "Field Kit" });
    await user.click(within(harbor).getByRole("button", { name: "安装" }));
    await within(harbor).findByRole("button", { name: "安装中…" });
    const second = within(field).getByRole("button", { name: "安装" });
    expect(second).toBeDisabled();
    // Even a click that reaches a disabled control, or one forced through, sends nothing.
    second.removeAttribute("disabled");
    await user.click(second);
    expect(ipc.calls.filter((c) => c.command === "install_manager_plugin")).toEqual([
      { command: "install_manager_plugin", args: { pluginId: "11", releaseId: "101" } },
    ]);
    await act(async () => running.resolve({ slug: "harbor" }));
    expect(await screen.findByText("已安装「Harbor Adapter」")).toBeInTheDocument();
  });

  it("shows a failed install on the card that failed", async () => {
    const user = userEvent.setup();
    setup({
      install_manager_plugin: () => {
        throw { key: "error.raw", args: {}, message: "云插件版本已下架" };
      },
    });
    const field = await screen.findByRole("article", { name: "Field Kit" });
    await user.click(within(field).getByRole("button", { name: "安装" }));
    expect(await within(field).findByText("云插件版本已下架")).toBeInTheDocument();
    expect(within(screen.getByRole("article", { name: "Harbor Adapter" })).queryByRole("alert")).toBeNull();
  });

  it("marks an installed plug-in, notes another local version and offers to return with it", async () => {
    const user = userEvent.setup();
    const chosen: string[] = [];
    setup(
      { list_plugins: () => [{ slug: "harbor", name: "Harbor Adapter", enabled: true, validated: true, version: "1.0.0" }] },
      { onReturn: (slug) => chosen.push(slug) },
    );
    const card = await screen.findByRole("article", { name: "Harbor Adapter" });
    expect(within(card).getByText("已安装")).toHaveClass("badge-success");
    expect(within(card).getByText("本地版本 1.0.0，云端版本 1.2.0。")).toBeInTheDocument();
    await user.click(within(card).getByRole("button", { name: "返回并选择此适配包" }));
    expect(chosen).toEqual(["harbor"]);
  });

  it("starts from the initial query and says when nothing matches", async () => {
    const user = userEvent.setup();
    setup({}, { initialQuery: "nothing here" });
    expect(await screen.findByText("没有匹配结果")).toBeInTheDocument();
    expect(screen.getByText("可更换游戏名称、别名、标识或 Steam App ID 再试。")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "清空搜索" }));
    expect(await screen.findByRole("article", { name: "Field Kit" })).toBeInTheDocument();
  });

  it("reports skipped entries and an empty catalogue", async () => {
    setup({ list_manager_plugin_games: () => ({ games: [], totalGames: 0, skippedEntries: 3 }) });
    expect(await screen.findByText("暂无已发布插件")).toBeInTheDocument();
    expect(screen.getByText("目录中有 3 个无效条目，已跳过。")).toBeInTheDocument();
  });

  it("previews a release in the detail view and keeps the list while it is open", async () => {
    const user = userEvent.setup();
    let previews = 0;
    const { ipc } = setup({
      preview_manager_plugin: () => {
        if (++previews === 1) throw { key: "error.raw", args: {}, message: "读取云端插件失败，HTTP 503" };
        return {
          plugin: plugin(),
          gameName: "Quiet Harbor",
          source: "marrowick",
          display: { coverUrl: null, description: "**Bold** <img src=x>" },
          mcpServers: [{ id: "s1", name: "harbor-tools", transport: "stdio", command: "npx", args: ["-y", "harbor mcp"], url: null }],
          adapterJson: '{"slug":"harbor"}',
          skillMarkdown: "# Harbor skill",
        };
      },
    });
    const card = await screen.findByRole("article", { name: "Harbor Adapter" });
    await user.click(within(card).getByRole("button", { name: "查看详情" }));
    expect(await screen.findByText("读取云端插件失败，HTTP 503")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "重试预览" }));
    expect(await screen.findByText("harbor-tools · stdio")).toBeInTheDocument();
    expect(screen.getByText('npx "-y" "harbor mcp"')).toBeInTheDocument();
    expect(screen.getByText("Bold").tagName).toBe("STRONG");
    expect(document.querySelector("img[src=x]")).toBeNull();
    expect(screen.getByText("adapter.json 原文")).toBeInTheDocument();
    expect(screen.getByText("# Harbor skill")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "安装" })).toBeEnabled();
    const listings = () => ipc.calls.filter((c) => c.command === "list_manager_plugin_games").length;
    const before = listings();
    await user.click(screen.getByRole("button", { name: "返回目录" }));
    await screen.findByRole("article", { name: "Harbor Adapter" });
    await waitFor(() => expect(listings()).toBe(before));
  });
});

describe("a long catalogue", () => {
  it("draws only the cards in view of 300 games, and a search reaches past them", async () => {
    const games: CatalogueGame[] = Array.from({ length: 300 }, (_, i) => ({
      name: `Game ${String(i).padStart(3, "0")}`,
      slug: `game-${i}`,
      aliases: [],
      steamAppId: null,
      plugins: [plugin({ id: String(i), releaseId: String(1000 + i), name: `Adapter ${String(i).padStart(3, "0")}`, slug: `adapter-${i}` })],
    }));
    const user = userEvent.setup();
    setup({ list_manager_plugin_games: () => ({ games, totalGames: 300, skippedEntries: 0 }) });
    expect(await screen.findByRole("article", { name: "Adapter 000" })).toBeInTheDocument();
    const drawn = screen.getAllByRole("article");
    expect(drawn.length).toBeGreaterThan(5);
    expect(drawn.length).toBeLessThan(60);
    expect(screen.queryByRole("article", { name: "Adapter 299" })).toBeNull();
    await user.type(screen.getByRole("searchbox", { name: "游戏名、别名、slug、Steam App ID" }), "adapter-299");
    expect(await screen.findByRole("article", { name: "Adapter 299" })).toBeInTheDocument();
    expect(screen.getAllByRole("article")).toHaveLength(1);
  });
});
