import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetPluginChangesForTests } from "./pluginChanges";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests } from "../../shared/stores/shellStore";
import { deferred, installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import PluginsPage from "./PluginsPage";
import { statusLabel, statusTone, type LegacyPublication, type ManagerPublication, type PublicationRecord } from "./publications";

const ADAPTER_FILE = { name: "adapter.json", size: 40, sha256: "c".repeat(64), text: '{"coverUrl":"https://covers.example.org/game.jpg"}' };

function manager(id: string, patch: Partial<ManagerPublication> = {}, preview: Partial<ManagerPublication["preview"]> = {}): ManagerPublication {
  return {
    id,
    state: "intended",
    updatedAt: `2026-02-01T00:00:${id.padStart(2, "0").slice(-2)}Z`,
    preview: {
      slug: "sample-game",
      version: "1.1.0",
      originalVersion: "1.1.0",
      remoteVersion: null,
      digest: `digest-${id}`,
      destination: "https://www.marrowick.com/plugins",
      tags: ["adapter"],
      files: [ADAPTER_FILE],
      target: { kind: "first", pluginId: null },
      source: { kind: "installed", slug: "sample-game" },
      listing: { title: "Sample Game Adapter", summary: "Mods for Sample Game", description: "Long text", tags: ["adapter"], coverUrl: null },
      ...preview,
    },
    remote: null,
    ...patch,
  };
}

function legacy(phase: string, patch: Partial<LegacyPublication> = {}): LegacyPublication {
  return {
    id: `old-${phase}`,
    state: "intended",
    phase,
    fileId: 7,
    workId: null,
    updatedAt: "2025-12-01T00:00:00Z",
    preview: {
      digest: "d-old",
      package: {
        title: "Old Work",
        summary: "s",
        description: "d",
        workStatus: "public",
        gameIds: [3],
        archiveName: "old.zip",
        archiveSize: 2048,
        archiveSha256: "e".repeat(64),
        slug: "old",
        version: "0.9",
        files: [],
      },
    },
    ...patch,
  };
}

describe("status labels", () => {
  it.each<[string, PublicationRecord, string, string]>([
    ["an unknown record", manager("1", { state: "unknown" }), "未能确认发布", "warning"],
    ["a failed record", manager("1", { state: "error" }), "发布失败", "error"],
    ["an unknown legacy record", legacy("publishWorkPending", { state: "unknown" }), "未能确认发布", "warning"],
    [
      "a completed release whose plug-in stays hidden",
      manager("1", { state: "completed", remote: { id: 5, releaseId: 6, hidden: true } }, { target: { kind: "release", pluginId: 5 } }),
      "新版已提交，插件仍已下架",
      "warning",
    ],
    [
      "a completed first publication that is hidden",
      manager("1", { state: "completed", remote: { id: 5, releaseId: 6, hidden: true } }),
      "已提交，插件已下架",
      "warning",
    ],
    ["a completed record", manager("1", { state: "completed", remote: { id: 5, releaseId: 6, hidden: false } }), "发布成功", "success"],
    ["a pending record", manager("1", { state: "pending" }), "正在发布", "warning"],
    ["an intended record with a listing", manager("1"), "待确认", "neutral"],
    ["an intended record without a listing", manager("1", {}, { listing: null }), "历史预览", "neutral"],
    ...(
      [
        ["prepared", "待确认"],
        ["createUploadPending", "正在创建上传"],
        ["uploadCreated", "上传已创建"],
        ["startUploadPending", "正在启动上传"],
        ["uploadStarted", "等待传输"],
        ["partPutPending", "正在传输"],
        ["partUploaded", "文件已传输"],
        ["completeUploadPending", "正在完成上传"],
        ["awaitingScan", "等待安全扫描"],
        ["uploadReady", "文件已就绪"],
        ["publishWorkPending", "正在发布作品"],
        ["someNewPhase", "someNewPhase"],
      ] as const
    ).map(([phase, label]): [string, PublicationRecord, string, string] => [`a legacy record in phase ${phase}`, legacy(phase), label, "neutral"]),
    ["a completed legacy record", legacy("completed", { state: "completed" }), "已发布", "success"],
  ])("%s", (_name, record, label, tone) => {
    applyLocaleState({ locale: null, effective_locale: "zh-CN" });
    expect(statusLabel(record)).toBe(label);
    expect(statusTone(record)).toBe(tone);
  });
});

function setup(handlers: Record<string, CommandHandler>) {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    list_plugins: () => [],
    list_plugin_drafts: () => [],
    list_manager_publications: () => [],
    list_plugin_publications: () => [],
    ...handlers,
  });
  renderWithClient(
    <>
      <PluginsPage />
      <NoticesArea />
    </>,
  );
  return ipc;
}

const calls = (ipc: ReturnType<typeof installIpc>, command: string) => ipc.calls.filter((c) => c.command === command);

// The dialog's own buttons; its title bar holds a second close control.
const footer = (dialog: HTMLElement) => within(dialog.querySelector("footer")!);

async function openRecords(user: ReturnType<typeof userEvent.setup>) {
  await user.click(await screen.findByRole("tab", { name: "发布记录" }));
}

async function openRecord(user: ReturnType<typeof userEvent.setup>) {
  await openRecords(user);
  await user.click(await screen.findByRole("button", { name: "查看" }));
  return screen.findByRole("dialog");
}

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
  resetPluginChangesForTests();
});
afterEach(() => removeIpc());

describe("the records tab", () => {
  const page = (count: number, from: number) => Array.from({ length: count }, (_, i) => manager(String(from + i)));

  it.each<[string, number, boolean]>([
    ["a full manager page of 50 offers an earlier page", 50, true],
    ["a manager page of 49 offers none", 49, false],
  ])("%s", async (_name, count, more) => {
    const user = userEvent.setup();
    const ipc = setup({ list_manager_publications: (args) => (args.before === null ? page(count, 1) : page(3, 100)) });
    await openRecords(user);
    await waitFor(() => expect(screen.getAllByRole("button", { name: "查看" })).toHaveLength(count));
    const loadMore = screen.queryByRole("button", { name: "加载更早的发布记录" });
    if (!more) {
      expect(loadMore).toBeNull();
      return;
    }
    await user.click(loadMore!);
    await waitFor(() => expect(screen.getAllByRole("button", { name: "查看" })).toHaveLength(count + 3));
    expect(calls(ipc, "list_manager_publications").map((c) => c.args.before)).toEqual([null, String(count)]);
    // The legacy list's page was not full, so it is not asked again.
    expect(calls(ipc, "list_plugin_publications").map((c) => c.args.before)).toEqual([null]);
  });

  it("merges both lists newest first with their targets and remote ids", async () => {
    const user = userEvent.setup();
    setup({
      list_manager_publications: () => [
        manager(
          "1",
          { state: "completed", updatedAt: "2026-01-01T00:00:00Z", remote: { id: 41, releaseId: 42 } },
          { target: { kind: "release", pluginId: 41 } },
        ),
      ],
      list_plugin_publications: () => [legacy("awaitingScan", { updatedAt: "2026-03-01T00:00:00Z" })],
    });
    await openRecords(user);
    const rows = await screen.findAllByRole("row");
    expect(rows.slice(1).map((r) => within(r).getAllByRole("cell")[0].textContent)).toEqual(["Old Work 0.9 · 旧版作品", "sample-game 1.1.0 · 发布新版本"]);
    expect(screen.getByText("文件 7 / 作品 —")).toBeInTheDocument();
    expect(screen.getByText("插件 41 / 版本 42")).toBeInTheDocument();
  });
});

describe("the record dialog", () => {
  it("refuses to publish an old pixel-cover preview and shows the adapter's own cover", async () => {
    const user = userEvent.setup();
    const record = manager("1", {}, { listing: { title: "T", summary: "S", description: "D", tags: [], coverUrl: "data:x", coverPng: "iVBOR" } });
    setup({ list_manager_publications: () => [record] });
    const dialog = await openRecord(user);
    expect(within(dialog).getByText("这是旧版像素封面预览，请关闭后重新点击「发布插件」使用游戏封面。")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "发布" })).toBeNull();
    expect(footer(dialog).getByRole("button", { name: "关闭" })).toBeInTheDocument();
    expect(within(dialog).getByRole("img").getAttribute("src")).toBe("https://covers.example.org/game.jpg");
  });

  it("publishes an intended record with its digest and the confirmation word", async () => {
    const user = userEvent.setup();
    let stored = manager("1");
    const ipc = setup({
      list_manager_publications: () => [stored],
      publish_manager_publication: () => (stored = { ...stored, state: "completed", remote: { id: 9, releaseId: 10, hidden: false } }),
    });
    const dialog = await openRecord(user);
    expect(dialog.querySelector(".modal-description")?.textContent).toBe("Marrowick · 首次发布\u30001.1.0");
    expect(footer(dialog).getByRole("button", { name: "取消" })).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "发布" }));
    expect(await within(dialog).findByText("发布成功")).toBeInTheDocument();
    expect(calls(ipc, "publish_manager_publication").map((c) => c.args)).toEqual([{ id: "1", digest: "digest-1", confirmation: "PUBLISH_PLUGIN" }]);
    await user.click(footer(dialog).getByRole("button", { name: "关闭" }));
    expect(await screen.findByText("插件 9 / 版本 10")).toBeInTheDocument();
  });

  it.each<[string, string, boolean]>([
    ["a failed publish whose reload shows completed shows no error", "completed", false],
    ["a failed publish whose reload shows unknown shows no error", "unknown", false],
    ["a failed publish whose record stays intended shows the error", "intended", true],
  ])("%s", async (_name, after, shown) => {
    const user = userEvent.setup();
    let stored = manager("1");
    const ipc = setup({
      list_manager_publications: () => [stored],
      publish_manager_publication: () => {
        stored = { ...stored, state: after };
        throw { key: "error.raw", args: {}, message: "发布请求失败" };
      },
      get_manager_publication: () => stored,
      reconcile_manager_publication: () => "unconfirmed",
    });
    const dialog = await openRecord(user);
    await user.click(within(dialog).getByRole("button", { name: "发布" }));
    await waitFor(() => expect(calls(ipc, "get_manager_publication")).toHaveLength(1));
    await waitFor(() => expect(footer(dialog).getByRole("button", { name: /^(关闭|取消)$/ })).toBeEnabled());
    expect(within(dialog).queryByText("发布请求失败") !== null).toBe(shown);
    // The dialog settles nothing by itself once the user has acted.
    expect(calls(ipc, "reconcile_manager_publication")).toHaveLength(0);
  });

  it("offers to refresh the state when the reload after a failed publish fails too", async () => {
    const user = userEvent.setup();
    let reads = 0;
    setup({
      list_manager_publications: () => [manager("1")],
      publish_manager_publication: () => {
        throw { key: "error.raw", args: {}, message: "发布请求失败" };
      },
      get_manager_publication: () => {
        if (++reads === 1) throw { key: "error.raw", args: {}, message: "读取失败" };
        return manager("1", { state: "completed", remote: { id: 1, releaseId: 2 } });
      },
    });
    const dialog = await openRecord(user);
    await user.click(within(dialog).getByRole("button", { name: "发布" }));
    expect(await within(dialog).findByText("发布请求失败")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "发布" })).toBeNull();
    await user.click(within(dialog).getByRole("button", { name: "刷新发布状态" }));
    expect(await within(dialog).findByText("发布成功")).toBeInTheDocument();
    expect(within(dialog).queryByText("发布请求失败")).toBeNull();
  });

  it("reconciles an unknown manager record once when its dialog opens, never twice", async () => {
    const user = userEvent.setup();
    const first = deferred<string>();
    const ipc = setup({
      list_manager_publications: () => [manager("1", { state: "unknown" })],
      reconcile_manager_publication: () => first.promise,
      get_manager_publication: () => manager("1", { state: "unknown" }),
    });
    const dialog = await openRecord(user);
    expect(await within(dialog).findByText("正在确认发布…", { selector: ".loading-status span" })).toBeInTheDocument();
    // The dialog's own close control says why it waits.
    expect(within(dialog).getAllByRole("button", { name: "关闭" })[0]).toHaveAccessibleDescription("正在确认发布…");
    expect(within(dialog).queryByRole("button", { name: "刷新发布状态" })).toBeNull();
    await act(async () => first.resolve("unconfirmed"));
    await waitFor(() => expect(calls(ipc, "get_manager_publication")).toHaveLength(1));
    expect(await within(dialog).findByText("暂时无法确认此版本是否已发布。可稍后刷新状态，无需重新发布。")).toBeInTheDocument();
    // The record is still unknown after the reload, and still nothing more is sent.
    expect(calls(ipc, "reconcile_manager_publication")).toEqual([{ command: "reconcile_manager_publication", args: { id: "1" } }]);
    // The button asks again, on request only.
    await user.click(within(dialog).getByRole("button", { name: "刷新发布状态" }));
    await waitFor(() => expect(calls(ipc, "reconcile_manager_publication")).toHaveLength(2));
  });

  it("a publish answered with unknown leaves the dialog without an automatic reconcile", async () => {
    const user = userEvent.setup();
    const ipc = setup({
      list_manager_publications: () => [manager("1")],
      publish_manager_publication: () => manager("1", { state: "unknown" }),
      reconcile_manager_publication: () => "unconfirmed",
    });
    const dialog = await openRecord(user);
    await user.click(within(dialog).getByRole("button", { name: "发布" }));
    expect(await within(dialog).findByText("未能确认发布")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "刷新发布状态" })).toBeEnabled();
    expect(calls(ipc, "reconcile_manager_publication")).toHaveLength(0);
  });

  it.each<[string, string, string]>([
    ["a verified legacy reconcile says so", "verified", "已核实远端状态"],
    ["an unconfirmed legacy reconcile keeps the state", "unconfirmed", "尚未核实，发布状态保持不变"],
  ])("%s", async (_name, result, text) => {
    const user = userEvent.setup();
    const record = legacy("publishWorkPending", { state: "unknown" });
    const ipc = setup({
      list_plugin_publications: () => [record],
      reconcile_plugin_publication: () => result,
      get_plugin_publication: () => record,
    });
    const dialog = await openRecord(user);
    expect(within(dialog).getByText("Marrowick · 旧版普通作品")).toBeInTheDocument();
    expect(within(dialog).getByText("远端可能已经收到本次发布，请先核对结果。")).toBeInTheDocument();
    expect(calls(ipc, "reconcile_plugin_publication")).toHaveLength(0);
    await user.click(within(dialog).getByRole("button", { name: "核对远端状态" }));
    expect(await within(dialog).findByText(text)).toBeInTheDocument();
    expect(calls(ipc, "get_plugin_publication").map((c) => c.args)).toEqual([{ id: record.id }]);
  });

  it("a legacy record that cannot be reconciled asks the user to check on the platform", async () => {
    const user = userEvent.setup();
    setup({ list_plugin_publications: () => [legacy("partPutPending", { state: "unknown" })] });
    const dialog = await openRecord(user);
    expect(within(dialog).getByText("请在 Marrowick核对该作品的发布结果。")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "核对远端状态" })).toBeNull();
  });
});

describe("starting a publication", () => {
  it("prepares the installed package and opens its record", async () => {
    const user = userEvent.setup();
    const ipc = setup({
      list_plugins: () => [{ slug: "sample-game", name: "Sample", enabled: true, validated: true, version: "1.1.0", source: "external" }],
      prepare_auto_manager_publication: () => manager("5"),
    });
    await user.click(await screen.findByText("Sample"));
    await user.click(screen.getByRole("button", { name: "发布插件" }));
    expect(await screen.findByText("Sample Game Adapter")).toBeInTheDocument();
    expect(calls(ipc, "prepare_auto_manager_publication").map((c) => c.args)).toEqual([{ slug: "sample-game" }]);
    expect(screen.getByRole("dialog", { name: "发布插件" })).toHaveTextContent("Marrowick · 首次发布");
  });

  it("refuses a record without a listing and retries on request", async () => {
    const user = userEvent.setup();
    let calls = 0;
    setup({
      list_plugin_drafts: () => [{ id: "draft_1", slug: "sample-game", path: "/d", createdAt: "2026-01-01T00:00:00Z", writeTransactionId: "txn" }],
      prepare_auto_manager_publication: () => (++calls === 1 ? manager("5", {}, { listing: null }) : manager("6")),
    });
    await user.click(await screen.findByRole("tab", { name: "草稿 1" }));
    await user.click(await screen.findByRole("button", { name: "发布插件" }));
    expect(await screen.findByText("未收到完整的插件发布预览，请重试。")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "重试" }));
    expect(await screen.findByText("Sample Game Adapter")).toBeInTheDocument();
  });
});
