import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PlanReviewDialog } from "../../shared/components/PlanReviewDialog";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import TrashPage from "./TrashPage";
import type { TrashItem } from "./trash";

const KIB = 1024;

function item(i: number, patch: Partial<TrashItem> = {}): TrashItem {
  return {
    id: `t${i}`,
    original_path: `/games/a/file-${i}.pak`,
    label: null,
    reason: "卸载",
    game_id: "g1",
    created_at: "2026-01-02T03:04:05Z",
    size: KIB,
    is_dir: false,
    exists: true,
    restore_requires_rollback: false,
    ...patch,
  };
}

function setup(items: TrashItem[], handlers: Record<string, CommandHandler> = {}) {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    list_trash: () => items,
    list_games: () => [
      {
        id: "g1",
        name: "Skyrim <b>SE</b>",
        platform: "windows",
        rootPath: "/games/a",
        adapterSlug: null,
        confidence: 1,
        steamAppId: null,
        installedModCount: 0,
      },
    ],
    ...handlers,
  });
  const view = renderWithClient(
    <>
      <TrashPage />
      <PlanReviewDialog />
      <NoticesArea />
    </>,
  );
  return { ipc, ...view };
}

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

async function purgeAll(user: ReturnType<typeof userEvent.setup>) {
  await user.click(await screen.findByRole("button", { name: "清空回收站" }));
  const dialog = await screen.findByRole("dialog");
  await user.click(within(dialog).getByRole("checkbox", { name: "我确认永久删除以上文件，且无法再从回收站恢复。" }));
  await user.click(within(dialog).getByRole("button", { name: "确认清空" }));
  return dialog;
}

describe("purging the trash", () => {
  const MANY = Array.from({ length: 12_000 }, (_, i) => item(i));

  it("sends 12 000 ids in chunks of 5 000 and reports the summed bytes", async () => {
    const user = userEvent.setup();
    const { ipc } = setup(MANY, { gtxnd_aynon: (args) => (args.ids as string[]).length * KIB });
    await screen.findByText("12,000 项 · 11.7 MiB");
    await purgeAll(user);
    await screen.findByText("已永久删除 12,000 项，释放 11.7 MiB");
    const chunks = ipc.calls.filter((c) => c.command === "gtxnd_aynon");
    expect(chunks.map((c) => (c.args.ids as string[]).length)).toEqual([5000, 5000, 2000]);
    expect(chunks.every((c) => c.args.confirmation === "GTXND_AYNON")).toBe(true);
    expect((chunks[1].args.ids as string[])[0]).toBe("t5000");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes the dialog, reads the trash again and tells the error with what was freed when a chunk fails", async () => {
    const user = userEvent.setup();
    let calls = 0;
    const { ipc } = setup(MANY, {
      gtxnd_aynon: (args) => {
        if (++calls === 2) throw { key: "error.raw", args: {}, message: "回收站项目未删除：t5000" };
        return (args.ids as string[]).length * KIB;
      },
    });
    await purgeAll(user);
    const notice = await screen.findByRole("status");
    expect(notice).toHaveTextContent("回收站项目未删除：t5000 已永久删除 5,000 项，释放 4.9 MiB");
    expect(notice).toHaveAttribute("data-tone", "error");
    expect(ipc.calls.filter((c) => c.command === "gtxnd_aynon")).toHaveLength(2);
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(ipc.calls.filter((c) => c.command === "list_trash").length).toBeGreaterThan(1));
  });
});

describe("restoring from the trash", () => {
  it("is refused when one selected item is missing on disk", async () => {
    const user = userEvent.setup();
    const { ipc } = setup([item(1), item(2, { exists: false })]);
    await user.click(await screen.findByRole("checkbox", { name: "选择本页全部文件" }));
    expect(screen.getByText("文件缺失")).toHaveClass("badge-warning");
    expect(screen.getByRole("button", { name: "恢复所选" })).toBeDisabled();
    await user.click(screen.getByRole("checkbox", { name: "/games/a/file-2.pak" }));
    await user.click(screen.getByRole("button", { name: "恢复所选" }));
    expect(ipc.calls.filter((c) => c.command === "restore_trash")).toEqual([{ command: "restore_trash", args: { ids: ["t1"], overwrite: false } }]);
  });

  it("explains a rollback-bound selection", async () => {
    const user = userEvent.setup();
    setup([item(1, { restore_requires_rollback: true })]);
    await user.click(await screen.findByRole("checkbox", { name: "/games/a/file-1.pak" }));
    expect(screen.getByRole("button", { name: "恢复所选" })).toBeDisabled();
    expect(screen.getByText("所选项目包含被替换的 Mod 文件，请通过回滚替换事务恢复。")).toBeInTheDocument();
  });

  it("sends the plan to review and drops the restored ids from the selection once applied", async () => {
    const user = userEvent.setup();
    const plan = { id: "plan1", summary: "恢复 1 项", entries: [], total_bytes: 0 };
    const { ipc } = setup([item(1)], { restore_trash: () => plan, apply_plan: () => null });
    await user.click(await screen.findByRole("checkbox", { name: "/games/a/file-1.pak" }));
    await user.click(screen.getByRole("button", { name: "恢复所选" }));
    await waitFor(() => expect(shellStore.get().planReview?.plan.id).toBe("plan1"));
    await user.click(await screen.findByRole("button", { name: "批准并执行" }));
    await waitFor(() => expect(screen.queryByText(/已选择/)).toBeNull());
    expect(ipc.calls.some((c) => c.command === "apply_plan")).toBe(true);
  });
});

describe("the trash list", () => {
  it("searches, filters by game, pages, and sets outside names as text", async () => {
    const user = userEvent.setup();
    const items = Array.from({ length: 30 }, (_, i) => item(i, { game_id: i < 20 ? "g1" : "g2", label: i === 3 ? "<img src=x>" : null }));
    const { container } = setup(items);
    await screen.findByText("显示 1–10 项，共 30 项");
    expect(screen.getByText("<img src=x>")).toBeInTheDocument();
    expect(container.querySelector("img")).toBeNull();
    await user.selectOptions(screen.getByRole("combobox", { name: "所属游戏" }), "g2");
    await screen.findByText("显示 1–10 项，共 10 项");
    await user.selectOptions(screen.getByRole("combobox", { name: "所属游戏" }), "");
    await user.type(screen.getByRole("searchbox", { name: "搜索文件或原始路径" }), "skyrim");
    await screen.findByText("显示 1–10 项，共 20 项");
    await user.selectOptions(screen.getByRole("combobox", { name: "每页项数" }), "25");
    await screen.findByText("显示 1–20 项，共 20 项");
    await user.clear(screen.getByRole("searchbox", { name: "搜索文件或原始路径" }));
    await user.type(screen.getByRole("searchbox", { name: "搜索文件或原始路径" }), "nothing");
    await user.click(await screen.findByRole("button", { name: "重置筛选" }));
    await screen.findByText("显示 1–25 项，共 30 项");
  });

  it("says when the trash is empty", async () => {
    setup([]);
    expect(await screen.findByText("回收站为空")).toBeInTheDocument();
  });
});
