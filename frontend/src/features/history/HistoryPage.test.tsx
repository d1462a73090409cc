// The History page: its two lists, the search over titles, summaries and game names, and the
// archive switch.
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { installIpc, removeIpc } from "../../test/ipc";
import { renderWithClient } from "../../test/renderShell";
import HistoryPage from "./HistoryPage";

const row = (id: string, patch: Record<string, unknown>) => ({
  id,
  title: id,
  game_id: null,
  archived: false,
  pinned: false,
  message_count: 3,
  updated_at: "2026-01-02T03:04:05Z",
  ...patch,
});

beforeEach(() => {
  resetShellStoreForTests();
  clearNoticesForTests();
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
});
afterEach(() => removeIpc());

function render(active: unknown[], archived: unknown[] = []) {
  const lists = { active, archived };
  const ipc = installIpc({
    list_conversations: (args) => (args.archived ? lists.archived : lists.active),
    list_games: () => [{ id: "g1", name: "Skyrim Special Edition" }],
    archive_conversation: (args) => {
      const moving = [...lists.active, ...lists.archived].find((r) => (r as { id: string }).id === args.id);
      lists.active = lists.active.filter((r) => r !== moving);
      lists.archived = lists.archived.filter((r) => r !== moving);
      (args.archived ? lists.archived : lists.active).push({ ...(moving as object), archived: args.archived });
      return null;
    },
  });
  renderWithClient(
    <>
      <HistoryPage />
      <NoticesArea />
    </>,
  );
  return ipc;
}

describe("History page", () => {
  it("finds rows by title, summary or game name in any case, and says when nothing matches", async () => {
    render([row("c1", { title: "整理存档", game_id: "g1" }), row("c2", { title: "其他", task_summary: "检查 ENB 配置" })]);
    expect(await screen.findByText("2 个活动对话")).toBeInTheDocument();
    const search = screen.getByRole("searchbox", { name: "搜索历史对话" });
    fireEvent.change(search, { target: { value: "  skyrim " } });
    expect(screen.getByRole("button", { name: "打开对话：整理存档" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "打开对话：其他" })).toBeNull();
    fireEvent.change(search, { target: { value: "enb" } });
    expect(screen.getByRole("button", { name: "打开对话：其他" })).toBeInTheDocument();
    fireEvent.change(search, { target: { value: "没有" } });
    expect(screen.getByText("没有匹配的对话")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "清除搜索" }));
    expect(screen.getAllByRole("button", { name: /^打开对话：/ })).toHaveLength(2);
  });

  it("unarchives from the archived tab and opens a row on the Agent page", async () => {
    const ipc = render([], [row("c9", { title: "旧对话", archived: true })]);
    expect(await screen.findByText("暂无历史对话")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("tab", { name: "已归档" }));
    fireEvent.click(await screen.findByRole("button", { name: "取消归档" }));
    expect(await screen.findByText("对话已取消归档")).toBeInTheDocument();
    expect(ipc.calls.find((c) => c.command === "archive_conversation")!.args).toEqual({ id: "c9", archived: false });
    expect(await screen.findByText("暂无归档对话")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("tab", { name: "活动对话" }));
    fireEvent.click(await screen.findByRole("button", { name: "打开对话：旧对话" }));
    await waitFor(() => expect(shellStore.get()).toMatchObject({ view: "agent", conversationId: "c9" }));
  });

  it("draws only the conversations in view of 500, each with its place, and a search reaches past them", async () => {
    render(Array.from({ length: 500 }, (_, i) => row(`c${i}`, { title: `对话 ${String(i).padStart(3, "0")}` })));
    expect(await screen.findByText("500 个活动对话")).toBeInTheDocument();
    const drawn = screen.getAllByRole("listitem");
    expect(drawn.length).toBeGreaterThan(5);
    expect(drawn.length).toBeLessThan(60);
    expect(drawn[0]).toHaveAttribute("aria-setsize", "500");
    expect(drawn[0]).toHaveAttribute("aria-posinset", "1");
    expect(screen.queryByRole("button", { name: "打开对话：对话 499" })).toBeNull();
    fireEvent.change(screen.getByRole("searchbox", { name: "搜索历史对话" }), { target: { value: "499" } });
    expect(screen.getByRole("button", { name: "打开对话：对话 499" })).toBeInTheDocument();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });
});
