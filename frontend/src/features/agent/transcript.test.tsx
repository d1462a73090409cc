// The transcript's rules: streamed text over the stored messages, errors joined to their reply,
// and the status of each tool-call line.
import { describe, expect, it } from "vitest";
import { collectToolCalls } from "./selectors";
import { turn } from "../../test/agentEvents";
import { toolCallStatus } from "./components/ToolCallLine";
import { buildTranscript, messagesBeforeRewind, streamedMessages } from "./transcript";

const t = turn("c1", "t1");
const of = (messageId: string, event: ReturnType<typeof t>) => ({ ...event, messageId });

describe("streamed text", () => {
  it("replaces the fetched text of a streamed reply and adds a reply not fetched yet", () => {
    const stored = [
      { id: "u1", role: "user", content: "问" },
      { id: "a1", role: "assistant", content: "旧的全文", reasoning: "旧" },
    ];
    const stream = [
      of("a1", t(2, "delta", { content: "作废" })),
      of("a1", t(3, "reply-reset")),
      of("a1", t(4, "delta", { content: "新", reasoning: "想" })),
      of("a1", t(5, "delta", { content: "答" })),
      of("a2", t(6, "delta", { content: "续" })),
    ];
    expect(streamedMessages(stored, stream).map((m) => [m.id, m.role, m.content, m.reasoning])).toEqual([
      ["u1", "user", "问", undefined],
      ["a1", "assistant", "新答", "想"],
      ["a2", "assistant", "续", ""],
    ]);
  });

  it("shows only user and assistant messages, with errors on their reply or after the messages", () => {
    const stored = [
      { id: "u1", role: "user", content: "问" },
      { id: "x", role: "tool", content: "{}" },
      { id: "a1", role: "assistant", content: "答" },
    ];
    const stream = [of("a1", t(2, "delta", { content: "" }))];
    const milestones = [
      t(1, "turn-start", { historyThroughSeq: 0 }),
      t(3, "error", { message: "服务超时" }),
      { ...turn("c1", "t9")(4, "error", { message: "别处的错误" }), messageId: "gone" },
      t(5, "error", {}),
    ];
    const view = buildTranscript(stored, stream, milestones);
    expect(view.messages.map((m) => [m.id, m.errors])).toEqual([
      ["u1", []],
      ["a1", ["服务超时"]],
    ]);
    expect(view.unlinkedErrors).toEqual(["别处的错误"]);
  });

  it.each([
    ["the named message is among them", "u2", ["u1", "a1"]],
    ["the named message is new", "u9", []],
  ])("keeps only the messages before a rewind when %s", (_name, messageId, ids) => {
    const messages = ["u1", "a1", "u2", "a2"].map((id) => ({ id, role: id.startsWith("u") ? "user" : "assistant" }));
    const rewind = { ...t(9, "turn-start", { historyThroughSeq: 3 }), messageId };
    expect(messagesBeforeRewind(messages, rewind).map((m) => m.id)).toEqual(ids);
  });
});

describe("tool-call status", () => {
  const start = t(2, "tool-start", { toolCallId: "a", name: "trash_paths", arguments: {} });
  const request = t(3, "approval-request", { toolCallId: "a", approvalId: "p", title: "trash_paths" });
  it.each([
    ["a call still running", [start], "running"],
    ["an approved call without result", [start, request, t(4, "approval-resolved", { approvalId: "p", status: "approved" })], "approved"],
    ["a rejected approval", [start, request, t(4, "approval-resolved", { approvalId: "p", status: "rejected" })], "rejected"],
    ["a denied result", [start, t(4, "tool-result", { toolCallId: "a", status: "denied" })], "rejected"],
    ["a cancelled approval", [start, request, t(4, "approval-resolved", { approvalId: "p", status: "cancelled" })], "cancelled"],
    ["a turn cancelled before the result", [start, t(4, "done", { status: "cancelled" })], "cancelled"],
    ["a failed result", [start, t(4, "tool-result", { toolCallId: "a", status: "error", error: "坏了" })], "failed"],
    ["a result", [start, t(4, "tool-result", { toolCallId: "a", status: "done", result: {} })], "done"],
    ["an interrupted turn", [start, t(4, "done", { status: "interrupted" })], "interrupted"],
    ["a turn ended otherwise", [start, t(4, "done", { status: "error" })], "ended"],
  ])("%s", (_name, events, status) => {
    const [entry] = collectToolCalls(events);
    expect(toolCallStatus(entry)).toBe(status);
  });
});
