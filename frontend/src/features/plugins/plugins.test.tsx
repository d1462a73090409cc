import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetPluginChangesForTests } from "./pluginChanges";
import { PlanReviewDialog } from "../../shared/components/PlanReviewDialog";
import type { InstalledPlugin } from "../../shared/records/games";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import type { PluginDraft, ValidationReport } from "./api";
import PluginsPage from "./PluginsPage";

function installed(slug: string, patch: Partial<InstalledPlugin> = {}): InstalledPlugin {
  return {
    slug,
    name: `${slug} adapter`,
    gameName: `${slug} game`,
    version: "1.0.0",
    updatedAt: "2026-03-04T05:06:07Z",
    source: "external",
    hasCloudEvidence: false,
    validated: true,
    enabled: true,
    coverUrl: null,
    installPath: `/data/plugins/${slug}`,
    description: "Installs mods",
    mcpServerNames: [],
    ...patch,
  };
}

const DRAFT: PluginDraft = {
  id: "draft_0123456789abcdef0123456789abcdef",
  slug: "sample-game",
  path: "/data/staging/plugin-drafts/d/sample-game",
  createdAt: "2026-03-01T00:00:00Z",
  updatedAt: null,
  writeTransactionId: "txn_1",
};

const plan = (id: string) => ({ id, summary: "写入声明式插件草稿 sample-game", entries: [], total_bytes: 0 });

function setup(handlers: Record<string, CommandHandler>) {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    list_plugins: () => [],
    list_plugin_drafts: () => [],
    list_manager_plugin_games: () => ({ games: [], totalGames: 0, skippedEntries: 0 }),
    ...handlers,
  });
  const view = renderWithClient(
    <>
      <PluginsPage />
      <PlanReviewDialog />
      <NoticesArea />
    </>,
  );
  return { ipc, ...view };
}

const calls = (ipc: ReturnType<typeof installIpc>, command: string) => ipc.calls.filter((c) => c.command === command);

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
  resetPluginChangesForTests();
});
afterEach(() => removeIpc());

describe("the installed tab", () => {
  it("labels each package's source, validation and state, and filters by name, game and slug", async () => {
    const user = userEvent.setup();
    setup({
      list_plugins: () => [
        installed("alpha", { hasCloudEvidence: true }),
        installed("beta", { source: "catalog" }),
        installed("gamma", { validated: false }),
        installed("delta", { source: "builtin", enabled: false }),
      ],
      list_manager_plugin_games: () => ({
        games: [{ name: "B", slug: "b", aliases: [], plugins: [{ id: "1", releaseId: "2", name: "B", slug: "beta", version: "1", platforms: [] }] }],
      }),
    });
    await screen.findByText("4 个已安装插件");
    const row = (slug: string) => screen.getByText(`${slug} adapter`).closest("tr")!;
    await waitFor(() => expect(within(row("beta")).getByText("云端插件")).toBeInTheDocument());
    expect(within(row("alpha")).getByText("云端插件")).toBeInTheDocument();
    expect(within(row("gamma")).getByText("本地导入")).toBeInTheDocument();
    expect(within(row("delta")).getByText("已安装")).toBeInTheDocument();
    expect(within(row("gamma")).getByText("未验证")).toHaveClass("badge-warning");
    expect(within(row("gamma")).getByText("已启用")).toHaveClass("badge-neutral");
    expect(within(row("alpha")).getByText("已启用")).toHaveClass("badge-success");
    expect(within(row("delta")).getByText("已停用")).toBeInTheDocument();
    expect(within(row("delta")).getByRole("button", { name: "移除" })).toBeDisabled();
    await user.type(screen.getByRole("searchbox", { name: "搜索适配包…" }), "GAMMA GAME");
    expect(screen.queryByText("alpha adapter")).toBeNull();
    expect(screen.getByText("gamma adapter")).toBeInTheDocument();
    await user.type(screen.getByRole("searchbox", { name: "搜索适配包…" }), "x");
    expect(screen.getByText("没有匹配的适配包")).toBeInTheDocument();
  });

  it("switches a package off through the detail panel and replaces it in the list", async () => {
    const user = userEvent.setup();
    let alpha = installed("alpha", { mcpServerNames: ["alpha-tools"] });
    const { ipc } = setup({
      list_plugins: () => [alpha],
      set_plugin_enabled: (args) => (alpha = { ...alpha, enabled: args.enabled as boolean }),
    });
    await user.click(await screen.findByText("alpha adapter"));
    const panel = screen.getByRole("complementary", { name: "适配包详情" });
    expect(within(panel).getByText("/data/plugins/alpha")).toBeInTheDocument();
    expect(within(panel).getByText("可在「设置 → 工具」中配置凭据和启动连接。")).toBeInTheDocument();
    const toggle = within(panel).getByRole("switch", { name: "启用适配包" });
    expect(toggle).toHaveAttribute("aria-checked", "true");
    await user.click(toggle);
    await waitFor(() => expect(within(panel).getByRole("switch", { name: "启用适配包" })).toHaveAttribute("aria-checked", "false"));
    expect(within(panel).getByText("启用适配包后，可在「设置 → 工具」中启动连接。")).toBeInTheDocument();
    expect(calls(ipc, "set_plugin_enabled").map((c) => c.args)).toEqual([{ slug: "alpha", enabled: false }]);
  });

  it("removes an imported package, shows it while it runs and clears the selection", async () => {
    const user = userEvent.setup();
    const removal = deferred<unknown>();
    let list = [installed("alpha")];
    const { ipc } = setup({ list_plugins: () => list, remove_installed_plugin: () => removal.promise });
    await user.click(await screen.findByText("alpha adapter"));
    await user.click(screen.getByRole("button", { name: "移除" }));
    expect(await screen.findByRole("button", { name: "移除中…" })).toBeDisabled();
    list = [];
    await act(async () => removal.resolve({ transactionId: "txn_9" }));
    expect(await screen.findByText("已移除「alpha adapter」")).toBeInTheDocument();
    expect(await screen.findByText("未选择适配包")).toBeInTheDocument();
    expect(calls(ipc, "remove_installed_plugin").map((c) => c.args)).toEqual([{ slug: "alpha" }]);
  });

  it("opens the skill dialog, whose switch follows the package's state", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({
      list_plugins: () => [installed("alpha")],
      get_skill: () => ({ skill: { name: "alpha", kind: "game", enabled: false, valid: true }, markdown: "# Alpha <script>x</script>" }),
      set_skill_enabled: () => null,
    });
    await user.click(await screen.findByText("alpha adapter"));
    await user.click(screen.getByRole("button", { name: "查看游戏 Skill" }));
    const dialog = await screen.findByRole("dialog", { name: "游戏 Skill · alpha" });
    expect(await within(dialog).findByText("Alpha <script>x</script>")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("switch", { name: "启用游戏 Skill" }));
    await waitFor(() => expect(calls(ipc, "set_skill_enabled").map((c) => c.args)).toEqual([{ name: "alpha", enabled: true }]));
  });

  it("offers the catalogue when nothing is installed", async () => {
    const user = userEvent.setup();
    setup({});
    await user.click(await screen.findByRole("button", { name: "浏览云端插件" }));
    expect(screen.getByRole("tab", { name: "云端插件" })).toHaveAttribute("aria-selected", "true");
    expect(await screen.findByText("暂无已发布插件")).toBeInTheDocument();
  });
});

describe("drafts", () => {
  const REPORT: ValidationReport = {
    valid: true,
    draft: { id: DRAFT.id, slug: DRAFT.slug },
    transactionStatus: "committed",
    package: {
      adapter: {
        name: "Sample Game Adapter",
        version: "1.0.0",
        platforms: ["windows", "linux"],
        mcpServers: [{ name: "sample-tools" }],
        modTypes: [{ id: "pak", name: "Pak mods" }],
      },
    },
    hashes: { adapterSha256: "a".repeat(64), skillSha256: "b".repeat(64) },
    issues: [],
    warnings: ["封面未设置"],
  };

  it("writes a new draft through plan review and opens the drafts tab once it is applied", async () => {
    const user = userEvent.setup();
    let drafts: PluginDraft[] = [];
    const { ipc } = setup({
      list_plugin_drafts: () => drafts,
      write_plugin_draft: () => ({ draft: DRAFT, plan: plan("plan-draft") }),
      apply_plan: () => {
        drafts = [DRAFT];
        return null;
      },
    });
    await user.click(await screen.findByRole("button", { name: "新建草稿" }));
    const dialog = await screen.findByRole("dialog", { name: "声明式适配包草稿" });
    const save = within(dialog).getByRole("button", { name: "预览保存草稿" });
    await user.type(within(dialog).getByLabelText("Slug"), "  sample-game ");
    await user.type(within(dialog).getByLabelText("adapter.json"), "{{}");
    expect(save).toBeDisabled();
    await user.type(within(dialog).getByLabelText("SKILL.md"), "# Skill");
    await user.click(save);
    await waitFor(() => expect(shellStore.get().planReview?.plan.id).toBe("plan-draft"));
    expect(calls(ipc, "write_plugin_draft").map((c) => c.args)).toEqual([{ slug: "sample-game", adapterJson: "{}", skillMarkdown: "# Skill" }]);
    await user.click(await screen.findByRole("button", { name: "批准并执行" }));
    expect(await screen.findByRole("tab", { name: "草稿 1" })).toHaveAttribute("aria-selected", "true");
    expect(await screen.findByText("txn_1")).toBeInTheDocument();
  });

  it("keeps the dialog and its input when the back end refuses the draft", async () => {
    const user = userEvent.setup();
    setup({
      write_plugin_draft: () => {
        throw { key: "error.raw", args: {}, message: "插件 slug 无效" };
      },
    });
    await user.click(await screen.findByRole("button", { name: "新建草稿" }));
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByLabelText("Slug"), "Bad Slug");
    await user.type(within(dialog).getByLabelText("adapter.json"), "x");
    await user.type(within(dialog).getByLabelText("SKILL.md"), "y");
    await user.click(within(dialog).getByRole("button", { name: "预览保存草稿" }));
    expect(await within(dialog).findByText("插件 slug 无效")).toBeInTheDocument();
    expect(within(dialog).getByLabelText("Slug")).toHaveValue("Bad Slug");
    expect(shellStore.get().planReview).toBeNull();
  });

  it("validates a draft and sends its install preview to plan review", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({
      list_plugin_drafts: () => [DRAFT],
      validate_plugin: () => REPORT,
      install_plugin: () => ({ draftId: DRAFT.id, slug: DRAFT.slug, version: "1.0.0", installPath: "/p", hashes: {}, plan: plan("plan-install") }),
      apply_plan: () => null,
    });
    await user.click(await screen.findByRole("tab", { name: "草稿 1" }));
    await user.click(await screen.findByRole("button", { name: "验证" }));
    const dialog = await screen.findByRole("dialog", { name: "验证：sample-game" });
    expect(await within(dialog).findByText("验证通过")).toHaveClass("badge-success");
    expect(within(dialog).getByText("windows, linux")).toBeInTheDocument();
    expect(within(dialog).getByText("Pak mods (pak)")).toBeInTheDocument();
    expect(within(dialog).getByText("sample-tools")).toBeInTheDocument();
    expect(within(dialog).getByText("封面未设置")).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "安装预览" }));
    await waitFor(() => expect(shellStore.get().planReview?.plan.id).toBe("plan-install"));
    expect(calls(ipc, "install_plugin").map((c) => c.args)).toEqual([{ draftId: DRAFT.id }]);
    const listsBefore = calls(ipc, "list_plugins").length;
    await user.click(await screen.findByRole("button", { name: "批准并执行" }));
    await waitFor(() => expect(calls(ipc, "list_plugins").length).toBeGreaterThan(listsBefore));
  });

  it("lists each issue of a failed validation and offers no install", async () => {
    const user = userEvent.setup();
    setup({
      list_plugin_drafts: () => [DRAFT],
      validate_plugin: () => ({
        ...REPORT,
        valid: false,
        package: null,
        hashes: null,
        issues: [{ code: "adapter_json", message: "缺少字段 `slug`" }],
        warnings: [],
      }),
    });
    await user.click(await screen.findByRole("tab", { name: "草稿 1" }));
    await user.click(await screen.findByRole("button", { name: "验证" }));
    const dialog = await screen.findByRole("dialog");
    expect(await within(dialog).findByText("验证未通过")).toHaveClass("badge-danger");
    expect(within(dialog).getByText("adapter_json: 缺少字段 `slug`")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "安装预览" })).toBeDisabled();
  });

  it("moves a deleted draft to the trash after confirmation", async () => {
    const user = userEvent.setup();
    let drafts = [DRAFT];
    const { ipc } = setup({
      list_plugin_drafts: () => drafts,
      delete_plugin_draft: () => {
        drafts = [];
        return null;
      },
    });
    await user.click(await screen.findByRole("tab", { name: "草稿 1" }));
    await user.click(await screen.findByRole("button", { name: "删除" }));
    const dialog = await screen.findByRole("dialog", { name: "删除草稿？" });
    expect(within(dialog).getByText(DRAFT.path)).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "删除草稿" }));
    expect(await screen.findByText("草稿已移入回收站")).toBeInTheDocument();
    expect(await screen.findByText("暂无草稿")).toBeInTheDocument();
    expect(calls(ipc, "delete_plugin_draft").map((c) => c.args)).toEqual([{ draftId: DRAFT.id }]);
  });
});
