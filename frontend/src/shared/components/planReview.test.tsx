import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyLocaleState } from "../i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../stores/notices";
import { resetShellStoreForTests, shellStore } from "../stores/shellStore";
import { deferred, installIpc, removeIpc } from "../../test/ipc";
import { renderWithClient } from "../../test/renderShell";
import { PlanPreview } from "./PlanPreview";
import { PlanReviewDialog } from "./PlanReviewDialog";
import type { FilePlan } from "../records/plans";

// Written by the back end's plan writer; its own test checks it produces exactly this text.
const PLAN = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../../../tests/fixtures/file_plan/overwrite_and_add.json"), "utf8")) as FilePlan;

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

describe("PlanPreview", () => {
  it("shows the counts, the sizes, the paths for display and the transaction", () => {
    renderWithClient(<PlanPreview plan={PLAN} />);
    expect(screen.getByText("安装 Better Trees")).toBeInTheDocument();
    expect(screen.getByText("覆盖：1")).toBeInTheDocument();
    expect(screen.getByText("新增：1")).toBeInTheDocument();
    expect(screen.getByText("2.0 KiB")).toBeInTheDocument();
    const rows = screen.getAllByRole("row").slice(1);
    expect(within(rows[0]).getByText("复制")).toHaveClass("badge-warning");
    expect(within(rows[0]).getByText("C:\\Staging\\trees.pak")).toBeInTheDocument();
    expect(within(rows[0]).getByText("C:\\Games\\Mods\\trees.pak")).toBeInTheDocument();
    expect(within(rows[0]).getByText("1.5 KiB / 自动备份")).toBeInTheDocument();
    expect(within(rows[1]).getByText("新建目录")).toHaveClass("badge-success");
    expect(within(rows[1]).getAllByText("新增")).toHaveLength(1);
    expect(screen.getByText("事务 txn_5b0e1c9a-2f4d-4c8e-9a1b-3d2e6f708192")).toBeInTheDocument();
  });

  it("shows an impact it does not know by its raw name and reads in English", () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    renderWithClient(<PlanPreview plan={{ ...PLAN, entries: [{ ...PLAN.entries[0], impact: "replace" }] }} />);
    expect(screen.getByText("replace：1")).toBeInTheDocument();
    expect(screen.getByRole("columnheader", { name: "Source File / Target File" })).toBeInTheDocument();
    expect(screen.getByText("1.5 KiB / Automatic backup")).toBeInTheDocument();
  });

  it("draws only the entries in view of a plan of 20,000 files, counting all of them, and reaches the last", async () => {
    const entries = Array.from({ length: 20_000 }, (_, i) => ({
      ...PLAN.entries[0],
      before: null,
      impact: "add",
      operation: { ...PLAN.entries[0].operation, dst: `C:\\Games\\Mods\\t${i}.dds` },
    }));
    renderWithClient(<PlanPreview plan={{ ...PLAN, entries }} />);
    expect(screen.getByText("新增：20000")).toBeInTheDocument();
    expect(screen.getByRole("table")).toHaveAttribute("aria-rowcount", "20001");
    expect(screen.getAllByRole("row").length).toBeLessThan(100);
    expect(screen.queryByText("C:\\Games\\Mods\\t19999.dds")).toBeNull();
    act(() => document.documentElement.scrollTo({ top: 10_000_000 }));
    const last = (await screen.findByText("C:\\Games\\Mods\\t19999.dds")).closest("tr");
    expect(last).toHaveAttribute("aria-rowindex", "20001");
    expect(screen.getAllByRole("row").length).toBeLessThan(100);
  });

  it("sets outside names as text, never as markup", () => {
    const { container } = renderWithClient(<PlanPreview plan={{ ...PLAN, summary: "<img src=x onerror=alert(1)>", entries: [] }} />);
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(container.querySelector("img")).toBeNull();
  });
});

function renderDialog() {
  return renderWithClient(
    <>
      <PlanReviewDialog />
      <NoticesArea />
    </>,
  );
}

describe("plan review dialog", () => {
  it("applies the plan once; while it runs both buttons are off and Escape is ignored", async () => {
    const answer = deferred<unknown>();
    const ipc = installIpc({ apply_plan: () => answer.promise });
    const onApplied = vi.fn();
    const { client } = renderDialog();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    act(() => shellStore.reviewPlan(PLAN, onApplied));

    const dialog = await screen.findByRole("dialog", { name: "确认文件变更" });
    await userEvent.click(within(dialog).getByRole("button", { name: "批准并执行" }));
    expect(within(dialog).getByRole("button", { name: "批准并执行" })).toBeDisabled();
    expect(within(dialog).getByRole("button", { name: "取消" })).toBeDisabled();
    await userEvent.keyboard("{Escape}");
    await userEvent.click(within(dialog).getByRole("button", { name: "关闭" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(ipc.calls).toEqual([{ command: "apply_plan", args: { planId: PLAN.id } }]);

    await act(async () => answer.resolve(null));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(invalidate).toHaveBeenCalledWith();
    expect(onApplied).toHaveBeenCalledOnce();
    expect(screen.getByRole("status")).toHaveTextContent("文件事务已提交");
    expect(shellStore.get().planReview).toBeNull();
  });

  it("stays open with the error when applying fails, and can then be cancelled", async () => {
    installIpc({
      apply_plan: () => {
        throw { key: "file.plan_changed", args: {}, message: "冲突: 计划状态已变化，请刷新后重试" };
      },
    });
    const onApplied = vi.fn();
    const { client } = renderDialog();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    act(() => shellStore.reviewPlan(PLAN, onApplied));
    await userEvent.click(await screen.findByRole("button", { name: "批准并执行" }));

    expect(await screen.findByRole("alert")).toHaveTextContent("计划状态已变化，请刷新后重试");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "批准并执行" })).toBeEnabled();
    expect(onApplied).not.toHaveBeenCalled();
    expect(invalidate).not.toHaveBeenCalled();

    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("is built afresh for another plan", async () => {
    installIpc({
      apply_plan: () => {
        throw "refused";
      },
    });
    renderDialog();
    act(() => shellStore.reviewPlan(PLAN));
    await userEvent.click(await screen.findByRole("button", { name: "批准并执行" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("refused");
    act(() => shellStore.reviewPlan({ ...PLAN, id: "txn_other" }));
    expect(await screen.findByText("事务 txn_other")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
