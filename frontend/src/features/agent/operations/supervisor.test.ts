import { waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../../shared/i18n/localeStore";
import { createQueryClient } from "../../../shared/lib/queryClient";
import { wordingText } from "../../../shared/stores/notices";
import { turn } from "../../../test/agentEvents";
import { installIpc, removeIpc } from "../../../test/ipc";
import type { AgentEvent } from "../events";
import { agentEventStore, replayConversation, resetAgentEventsForTests } from "../eventStore";
import {
  attachOperations,
  findOperation,
  operationRegistry,
  registerOperation,
  resetOperationsForTests,
  verifyAgain,
  withdrawOperation,
  type OperationRequest,
} from "./registry";
import { startOperationSupervisor } from "./supervisor";

const t = turn("c1", "t1");
const start = t(1, "turn-start", { historyThroughSeq: 0 });
const INSTALL: OperationRequest = { kind: "install", gameId: "g1", artifactId: "a1", name: "A" };
const UNINSTALL: OperationRequest = { kind: "uninstall", gameId: "g1", installId: "i1", name: "A" };
const REMOVE: OperationRequest = { kind: "remove", gameId: "g1", installId: "i1", name: "A" };

const installCall = (seq: number, args: Record<string, unknown> = { request: { gameId: "g1", artifactId: "a1" } }) =>
  t(seq, "tool-start", { toolCallId: "k", name: "install_library_mod", arguments: args });
const result = (seq: number, name: string, status: string, value: Record<string, unknown>) =>
  t(seq, "tool-result", { toolCallId: "k", name, status, result: value });
const done = (seq: number, payload: Record<string, unknown> = { status: "done" }) => t(seq, "done", payload);

const INSTALLED = { gameId: "g1", id: "i9", status: "installed", metadata: { transactionId: "x1", libraryEntryId: "a1" } };
const UNINSTALLED = { gameId: "g1", id: "i1", status: "uninstalled", metadata: { transactionId: "x0" } };

let persisted: AgentEvent[];
let installs: unknown;
let notices: string[];
let stop: () => void;

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetAgentEventsForTests();
  resetOperationsForTests();
  persisted = [];
  installs = [];
  notices = [];
  installIpc({
    replay_agent_events: (args) => persisted.filter((e) => e.conversationId === args.conversationId && e.seq > (args.after as number)),
    list_installs: () => installs,
  });
  stop = startOperationSupervisor(createQueryClient(), (text) => notices.push(wordingText(text)));
});
afterEach(() => {
  stop();
  removeIpc();
});

// Registers and attaches one operation, lets its turn end with `events` and waits for the notice.
async function settle(request: OperationRequest, events: AgentEvent[], records: unknown) {
  const id = registerOperation(request)!;
  expect(attachOperations([id], "c1", "t1")).toBe(true);
  persisted = [start, ...events];
  installs = records;
  await replayConversation("c1");
  await waitFor(() => expect(notices.length).toBeGreaterThan(0));
  return id;
}

describe("settlement and notice of a finished turn", () => {
  it.each([
    [
      "a committed install that the records confirm",
      INSTALL,
      [
        installCall(2),
        result(3, "install_library_mod", "done", { status: "committed", gameId: "g1", artifactId: "a1", installId: "i9", transactionId: "x1" }),
        done(4),
      ],
      [INSTALLED],
      "「A」已安装。",
    ],
    [
      "a committed install the records do not show",
      INSTALL,
      [
        installCall(2),
        result(3, "install_library_mod", "done", { status: "committed", gameId: "g1", artifactId: "a1", installId: "i9", transactionId: "x1" }),
        done(4),
      ],
      [],
      "未能确认「A」的安装结果：管理列表状态与操作回执不符。",
    ],
    [
      "another archive installed",
      INSTALL,
      [installCall(2), result(3, "install_library_mod", "done", { status: "committed", gameId: "g1", artifactId: "a2", installId: "i9" }), done(4)],
      [INSTALLED],
      "安装「A」失败。 Agent 返回的操作目标与请求不符。",
    ],
    [
      "an install call for another archive",
      INSTALL,
      [installCall(2, { request: { gameId: "g1", artifactId: "a2" } }), result(3, "install_library_mod", "done", { status: "committed" }), done(4)],
      [],
      "Agent 已结束，未执行「A」的安装。",
    ],
    [
      "an uninstall of another install",
      UNINSTALL,
      [
        t(2, "tool-start", { toolCallId: "k", name: "uninstall_mod", arguments: { game_id: "g1", install_id: "i1" } }),
        result(3, "uninstall_mod", "done", { status: "committed", gameId: "g1", installId: "i2" }),
        done(4),
      ],
      [UNINSTALLED],
      "卸载「A」失败。 Agent 返回的操作目标与请求不符。",
    ],
    [
      "a rejected approval",
      UNINSTALL,
      [
        t(2, "tool-start", { toolCallId: "k", name: "uninstall_mod", arguments: { game_id: "g1", install_id: "i1" } }),
        t(3, "approval-request", { toolCallId: "k", approvalId: "p1", title: "uninstall_mod" }),
        t(4, "approval-resolved", { approvalId: "p1", status: "rejected" }),
        result(5, "uninstall_mod", "rejected", {}),
        done(6),
      ],
      [],
      "已拒绝卸载「A」。",
    ],
    ["an interrupted turn without reason", INSTALL, [installCall(2), done(3, { status: "interrupted" })], [], "安装「A」失败。 任务已中断。"],
    ["an interrupted turn with its reason", INSTALL, [done(2, { status: "interrupted", reason: "程序已退出" })], [], "安装「A」失败。 程序已退出"],
    ["a turn that ended in an error", INSTALL, [t(2, "error", { message: "模型不可用" }), done(3, { status: "error" })], [], "安装「A」失败。 模型不可用"],
    [
      "a removal whose turn only got forget_missing_files",
      REMOVE,
      [
        t(2, "tool-start", { toolCallId: "k", name: "inspect_install", arguments: { game_id: "g1", install_id: "i1" } }),
        result(3, "inspect_install", "done", { gameId: "g1", installId: "i1", reconciliation: { recommendedAction: "forget_missing_files" } }),
        done(4),
      ],
      [UNINSTALLED],
      "「A」的安装文件已不在，Agent 未执行删除。该记录当前为已卸载，仍在管理列表中。",
    ],
    [
      "a removal whose receipt is not a removal",
      REMOVE,
      [
        t(2, "tool-start", { toolCallId: "k", name: "forget_uninstalled_mod", arguments: { game_id: "g1", install_id: "i1" } }),
        result(3, "forget_uninstalled_mod", "done", { status: "kept", gameId: "g1", installId: "i1" }),
        done(4),
      ],
      [],
      "未能确认「A」的删除结果。 Agent 未返回有效的删除回执。 管理列表中已无该记录，但没有有效删除回执，无法确认是否由本次任务删除。",
    ],
    [
      "a removal done",
      REMOVE,
      [
        t(2, "tool-start", { toolCallId: "k", name: "forget_uninstalled_mod", arguments: { game_id: "g1", install_id: "i1" } }),
        result(3, "forget_uninstalled_mod", "done", { status: "removed", gameId: "g1", installId: "i1" }),
        done(4),
      ],
      [],
      "「A」已从管理列表删除。",
    ],
  ])("%s", async (_name, request, events, records, notice) => {
    await settle(request, events, records);
    expect(notices).toEqual([notice]);
    expect(operationRegistry.get()).toEqual({});
  });

  it("settles a turn that was retried past its start as failed", async () => {
    const id = registerOperation(INSTALL)!;
    attachOperations([id], "c1", "t1");
    agentEventStore.merge([t(5, "turn-start", { historyThroughSeq: 4 })]);
    // The user edited an earlier message: the new turn's history ends before this turn began.
    persisted = [t(5, "turn-start", { historyThroughSeq: 4 }), { ...t(9, "turn-start", { historyThroughSeq: 2 }), turnId: "t2" }];
    await replayConversation("c1");
    await waitFor(() => expect(notices).toEqual(["安装「A」失败。 原任务已被重试或编辑；请核对当前状态。"]));
  });

  it("waits while the turn runs", async () => {
    const id = registerOperation(INSTALL)!;
    attachOperations([id], "c1", "t1");
    persisted = [start, installCall(2)];
    await replayConversation("c1");
    expect(operationRegistry.get()[id].status).toBe("running");
    expect(notices).toEqual([]);
  });
});

describe("read-back", () => {
  it("makes the batch readback_failed when a record names another game, and reads again on request", async () => {
    const id = await settle(INSTALL, [done(2)], [{ gameId: "g2", id: "i1", status: "installed" }]);
    expect(notices).toEqual(["无法读取「A」的最新安装状态：安装列表返回无效数据。。可重试读取。"]);
    expect(operationRegistry.get()[id]).toMatchObject({ status: "readback_failed", settlement: { outcome: "no_action" } });
    installs = [];
    verifyAgain(id);
    await waitFor(() => expect(operationRegistry.get()[id]).toBeUndefined());
    expect(notices[1]).toBe("Agent 已结束，未执行「A」的安装。");
  });

  it("repeats the first removal's notice when a second removal of the game settles apart", async () => {
    const first = registerOperation(REMOVE)!;
    const second = registerOperation({ ...REMOVE, installId: "i2", name: "B" })!;
    attachOperations([first], "c1", "t1");
    attachOperations([second], "c1", "t2");
    const forget = (seq: number, turnId: string, installId: string) => [
      {
        ...t(seq, "tool-start", { toolCallId: `k${installId}`, name: "forget_uninstalled_mod", arguments: { game_id: "g1", install_id: installId } }),
        turnId,
      },
      {
        ...t(seq + 1, "tool-result", {
          toolCallId: `k${installId}`,
          name: "forget_uninstalled_mod",
          status: "done",
          result: { status: "removed", gameId: "g1", installId },
        }),
        turnId,
      },
      { ...t(seq + 2, "done", { status: "done" }), turnId },
    ];
    persisted = [start, ...forget(2, "t1", "i1")];
    await replayConversation("c1");
    await waitFor(() => expect(notices).toEqual(["「A」已从管理列表删除。"]));
    persisted = [...persisted, { ...t(10, "turn-start", { historyThroughSeq: 9 }), turnId: "t2" }, ...forget(11, "t2", "i2")];
    await replayConversation("c1");
    await waitFor(() => expect(notices).toHaveLength(2));
    expect(notices[1]).toBe("「A」已从管理列表删除。 「B」已从管理列表删除。");
  });

  it("ignores late answers once the supervisor stopped", async () => {
    const id = registerOperation(INSTALL)!;
    attachOperations([id], "c1", "t1");
    persisted = [start, done(2)];
    stop();
    await replayConversation("c1");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(notices).toEqual([]);
    expect(operationRegistry.get()[id].status).toBe("running");
  });
});

describe("registry", () => {
  it("refuses the same archive twice, and an uninstall of what an install committed", () => {
    expect(registerOperation(INSTALL)).toBe("mod-switch-1");
    expect(registerOperation({ ...INSTALL, name: "again" })).toBeUndefined();
    expect(registerOperation({ ...INSTALL, gameId: "g2" })).toBe("mod-switch-2");
    operationRegistry.update({
      "mod-switch-1": { ...operationRegistry.get()["mod-switch-1"], status: "verifying", settlement: { outcome: "committed", installId: "i9" } },
    });
    expect(registerOperation({ ...UNINSTALL, installId: "i9" })).toBeUndefined();
    expect(registerOperation({ kind: "install", gameId: "g1", name: "x" })).toBeUndefined();
    expect(registerOperation({ kind: "remove", gameId: "g1", name: "x" })).toBeUndefined();
  });

  it.each([
    ["two games", [INSTALL, { ...INSTALL, gameId: "g2" }]],
    ["two kinds", [UNINSTALL, { ...REMOVE, installId: "i2" }]],
  ])("refuses to attach operations of %s and leaves them starting", (_name, requests) => {
    const ids = requests.map((r) => registerOperation(r)!);
    expect(attachOperations(ids, "c1", "t1")).toBe(false);
    expect(ids.map((id) => operationRegistry.get()[id].status)).toEqual(["starting", "starting"]);
    expect(attachOperations([ids[0], ids[0]], "c1", "t1")).toBe(false);
  });

  it("withdraws only starting operations and finds the row's operation", () => {
    const a = registerOperation(INSTALL)!;
    const b = registerOperation(UNINSTALL)!;
    attachOperations([b], "c1", "t1");
    withdrawOperation(a);
    withdrawOperation(b);
    expect(Object.keys(operationRegistry.get())).toEqual([b]);
    expect(findOperation(operationRegistry.get(), "g1", "i1")?.id).toBe(b);
    expect(findOperation(operationRegistry.get(), "g1", undefined, "a1")).toBeUndefined();
  });
});

describe("supervisor start", () => {
  it("runs a cycle at start for turns that ended before it", async () => {
    stop();
    const id = registerOperation(INSTALL)!;
    attachOperations([id], "c1", "t1");
    persisted = [start, done(2)];
    await replayConversation("c1");
    const seen: string[] = [];
    stop = startOperationSupervisor(createQueryClient(), (text) => seen.push(wordingText(text)));
    await waitFor(() => expect(seen).toContain("Agent 已结束，未执行「A」的安装。"));
  });
});
