import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { createQueryClient } from "../../shared/lib/queryClient";
import { agentEvent, turn } from "../../test/agentEvents";
import { deferred, installIpc, removeIpc } from "../../test/ipc";
import { ApprovalCard } from "./components/ApprovalCard";
import { displayApprovalPreview, displayToolArguments, displayToolResult } from "./display";
import { agentEventStore, resetAgentEventsForTests } from "./eventStore";
import { collectToolCalls, conversationActivity, pendingApprovalOf } from "./selectors";

beforeEach(() => {
  resetAgentEventsForTests();
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
});
afterEach(() => removeIpc());

const t = turn("c1", "t1");

describe("collectToolCalls", () => {
  it("leaves out questionnaire requests and results without their call", () => {
    const calls = collectToolCalls([
      t(1, "turn-start", { historyThroughSeq: 0 }),
      t(2, "tool-start", { toolCallId: "a", name: "e2e_install_mod", arguments: {} }),
      t(3, "approval-request", { toolCallId: "a", approvalId: "p1", title: "e2e_install_mod", preview: {} }),
      t(4, "tool-start", { toolCallId: "q", name: "ask_user", arguments: {} }),
      t(5, "approval-request", { toolCallId: "q", approvalId: "p2", title: "ask_user", preview: { question: "?" } }),
      t(6, "tool-result", { toolCallId: "orphan", status: "done" }),
      t(7, "approval-request", { toolCallId: "b", approvalId: "p3", title: "trash_paths", preview: {} }),
    ]);
    expect(calls.map((c) => c.event.seq)).toEqual([2, 7]);
    expect(calls.map((c) => pendingApprovalOf(c)?.seq)).toEqual([3, 7]);
  });

  it.each([
    ["resolved", t(4, "approval-resolved", { approvalId: "p1", status: "approved" })],
    ["given a result", t(4, "tool-result", { toolCallId: "a", status: "done" })],
    ["ended with its turn", t(4, "done", { status: "cancelled" })],
  ])("has no pending approval once %s", (_name, closing) => {
    const [call] = collectToolCalls([
      t(2, "tool-start", { toolCallId: "a", name: "x" }),
      t(3, "approval-request", { toolCallId: "a", approvalId: "p1", title: "x" }),
      closing,
    ]);
    expect(pendingApprovalOf(call)).toBeUndefined();
  });
});

describe("conversationActivity", () => {
  const row = (agent_status: unknown, message_count = 1) => ({ id: "c1", message_count, agent_status }) as never;
  it.each([
    ["a finished row without newer events", row({ turn_id: "t0", turn_status: "done", event_seq: 10 }), [], { status: "completed", active: false }],
    ["an empty conversation", row(null, 0), [], { status: "waiting-input", active: false }],
    ["a plain conversation", row(null, 3), [], undefined],
    [
      "a running row waiting on its pending question",
      row({ turn_id: "t0", turn_status: "running", event_seq: 5, pending: { approval_id: "q", status: "waiting-answer" } }),
      [],
      { status: "waiting-answer", active: true },
    ],
    [
      "a newer turn waiting for approval",
      row({ turn_status: "done", event_seq: 1 }),
      [t(2, "turn-start"), t(3, "approval-request", { approvalId: "p", title: "x" })],
      { status: "waiting-approval", active: true },
    ],
    [
      "a newer turn whose approval was answered",
      row({ turn_status: "done", event_seq: 1 }),
      [t(2, "turn-start"), t(3, "approval-request", { approvalId: "p", title: "x" }), t(4, "approval-resolved", { approvalId: "p", status: "approved" })],
      { status: "running", active: true },
    ],
    [
      "a newer turn that ended in error",
      row({ turn_status: "done", event_seq: 1 }),
      [t(2, "turn-start"), t(3, "done", { status: "error" })],
      { status: "waiting-input", active: false },
    ],
  ])("%s", (_name, summary, events, expected) => {
    expect(conversationActivity(summary, events)).toEqual(expected);
  });
});

describe("display shaping", () => {
  it("shows verbatim paths without their prefix in the named fields only", () => {
    expect(displayToolArguments("read_dir", { path: "\\\\?\\C:\\Games\\Skyrim", other: "\\\\?\\C:\\x" })).toEqual({
      path: "C:\\Games\\Skyrim",
      other: "\\\\?\\C:\\x",
    });
    const plan = { id: "p", entries: [{ operation: { op: "copy", src: "\\\\?\\C:\\a", dst: "\\\\?\\D:\\b" } }] };
    expect(displayToolResult("uninstall_mod", { plan, preview: plan })).toEqual({
      plan: { id: "p", entries: [{ operation: { op: "copy", src: "C:\\a", dst: "D:\\b" } }] },
      preview: { id: "p", entries: [{ operation: { op: "copy", src: "C:\\a", dst: "D:\\b" } }] },
    });
    expect(displayApprovalPreview("install_plugin", { deployment: { installPath: "\\\\?\\C:\\p", plan } })).toMatchObject({
      deployment: { installPath: "C:\\p" },
    });
    expect(displayApprovalPreview("unknown_tool", { path: "\\\\?\\C:\\a" })).toEqual({ path: "\\\\?\\C:\\a" });
  });
});

function renderCard(request = t(3, "approval-request", { toolCallId: "a", approvalId: "p1", title: "e2e_install_mod", preview: { mod: "<b>A</b>" } })) {
  agentEventStore.merge([request]);
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <ApprovalCard request={request} />
    </QueryClientProvider>,
  );
  return request;
}

describe("ApprovalCard", () => {
  it("sends one response for two quick clicks and disappears when the resolution arrives", async () => {
    const answer = deferred<null>();
    const ipc = installIpc({ respond_approval: () => answer.promise, replay_agent_events: () => [] });
    renderCard();
    const approve = screen.getByRole("button", { name: "批准并执行" });
    expect(screen.getByRole("group", { name: "操作审批" })).toHaveTextContent('"mod": "<b>A</b>"');
    // Both clicks land before the page re-renders the disabled buttons.
    act(() => {
      fireEvent.click(approve);
      fireEvent.click(approve);
    });
    expect(approve).toBeDisabled();
    answer.resolve(null);
    await waitFor(() => expect(ipc.calls.some((c) => c.command === "replay_agent_events")).toBe(true));
    expect(ipc.calls.filter((c) => c.command === "respond_approval")).toEqual([
      { command: "respond_approval", args: { conversationId: "c1", approvalId: "p1", response: { approved: true, answer: null } } },
    ]);
    expect(screen.getByRole("button", { name: "拒绝" })).toBeDisabled();
    act(() => agentEventStore.merge([t(4, "approval-resolved", { approvalId: "p1", status: "approved" })]));
    expect(screen.queryByRole("group", { name: "操作审批" })).toBeNull();
  });

  it("shows a failed response in the card and lets the user answer again", async () => {
    let fail = true;
    installIpc({
      respond_approval: () => {
        if (fail) throw { key: "error.raw", args: { detail: "审批已过期" }, message: "审批已过期" };
        return null;
      },
      replay_agent_events: () => [],
    });
    renderCard();
    await userEvent.click(screen.getByRole("button", { name: "拒绝" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("审批已过期");
    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "拒绝" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("refuses to approve a publication preview that still carries coverPng", async () => {
    const ipc = installIpc({ respond_approval: () => null, replay_agent_events: () => [] });
    renderCard(
      t(3, "approval-request", {
        toolCallId: "a",
        approvalId: "p1",
        title: "publish_plugin",
        preview: {
          preview: {
            listing: { title: "Skyrim 适配包", summary: "s", description: "d", coverUrl: null, coverPng: "cover.png", tags: ["rpg"] },
            target: { kind: "release", pluginId: 7 },
            version: "1.1.0",
            remoteVersion: "1.0.0",
            files: [{ name: "adapter.json", text: JSON.stringify({ coverUrl: "https://cdn.example.com/c.png" }) }],
          },
        },
      }),
    );
    expect(screen.getByRole("heading", { name: "确认发布管理器插件" })).toBeInTheDocument();
    expect(screen.getByText("Marrowick · 更新插件 #7 · 1.0.0 → 1.1.0")).toBeInTheDocument();
    expect(screen.getByText("请拒绝此旧预览，重新发起发布以使用游戏封面。")).toBeInTheDocument();
    const publish = screen.getByRole("button", { name: "发布" });
    expect(publish).toBeDisabled();
    await userEvent.click(publish);
    expect(ipc.calls.filter((c) => c.command === "respond_approval")).toEqual([]);
    await userEvent.click(screen.getByRole("button", { name: "拒绝" }));
    expect(ipc.calls.filter((c) => c.command === "respond_approval")).toHaveLength(1);
  });

  it("shows a file plan found in the preview with the full request collapsed", () => {
    installIpc({});
    renderCard(
      agentEvent(3, "approval-request", {
        toolCallId: "a",
        approvalId: "p1",
        title: "install_library_mod",
        preview: { installRoot: "C:\\G", plan: { id: "txn-9", summary: "安装 1 个文件", total_bytes: 10, entries: [] } },
      }),
    );
    expect(screen.getByText("事务 txn-9")).toBeInTheDocument();
    expect(screen.getByText("完整请求").closest("details")).not.toHaveAttribute("open");
  });
});
