import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { agentEvent, turn } from "../../test/agentEvents";
import { deferred, installIpc, removeIpc } from "../../test/ipc";
import type { AgentEvent } from "./events";
import {
  agentEventStore,
  listenAgentEvents,
  onReplayed,
  queueAgentEvent,
  replayConversation,
  replayCursor,
  replayedMilestones,
  resetAgentEventsForTests,
  trackTurn,
  trackedTurnOf,
} from "./eventStore";
import { startAgentReconcile, subscribeToolResults } from "./reconcile";

const seqs = (events: readonly AgentEvent[] | undefined) => (events ?? []).map((e) => e.seq);
const stream = (c = "c1") => agentEventStore.get().streams[c];
const milestones = (c = "c1") => agentEventStore.get().milestones[c];

beforeEach(() => resetAgentEventsForTests());
afterEach(() => {
  removeIpc();
  vi.useRealTimers();
});

describe("merge", () => {
  it("stores an event that came live and again by replay once", async () => {
    const start = agentEvent(1, "turn-start", { historyThroughSeq: 0 });
    const tool = agentEvent(2, "tool-start", { toolCallId: "x", name: "read_dir", arguments: {} });
    installIpc({ replay_agent_events: () => [start, tool] });
    queueAgentEvent(start);
    await replayConversation("c1");
    expect(seqs(stream())).toEqual([1, 2]);
    expect(seqs(milestones())).toEqual([1, 2]);
  });

  it("keeps streams sorted by seq and the milestones without text kinds", () => {
    agentEventStore.merge([agentEvent(5, "delta", { content: "b" }), agentEvent(3, "tool-start", { toolCallId: "x" })]);
    agentEventStore.merge([agentEvent(4, "delta", { content: "a" }), agentEvent(1, "turn-start", { historyThroughSeq: 0 })]);
    expect(seqs(stream())).toEqual([1, 3, 4, 5]);
    expect(seqs(milestones())).toEqual([1, 3]);
  });

  it.each([
    ["a seq that is not a safe integer", { seq: 1.5 }],
    ["a seq beyond the safe range", { seq: 2 ** 60 }],
    ["no conversation", { conversationId: "" }],
  ])("drops an event with %s", (_name, patch) => {
    agentEventStore.merge([{ ...agentEvent(1, "turn-start"), ...patch }]);
    expect(agentEventStore.get().streams).toEqual({});
  });

  it("leaves an unchanged conversation's arrays alone and publishes nothing when nothing is new", () => {
    agentEventStore.merge([agentEvent(1, "turn-start", { historyThroughSeq: 0 }), agentEvent(1, "turn-start", {}, { conversationId: "c2" })]);
    const before = agentEventStore.get();
    const listener = vi.fn();
    const stop = agentEventStore.subscribe(listener);
    agentEventStore.merge([agentEvent(1, "turn-start", { historyThroughSeq: 0 })]);
    expect(listener).not.toHaveBeenCalled();
    agentEventStore.merge([agentEvent(2, "tool-start", { toolCallId: "x" })]);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(agentEventStore.get().streams.c2).toBe(before.streams.c2);
    expect(agentEventStore.get().streams.c1).not.toBe(before.streams.c1);
    stop();
  });

  describe("history cut by a restarted turn", () => {
    const restart = () => agentEvent(9, "turn-start", { historyThroughSeq: 4 }, { turnId: "t2" });
    beforeEach(() => {
      agentEventStore.merge(
        [1, 2, 3, 4, 5, 6, 7, 8].map((s) => agentEvent(s, s === 1 ? "turn-start" : "tool-start", { toolCallId: `x${s}`, historyThroughSeq: 0 })),
      );
    });

    it("removes the seqs from the boundary to the turn-start and drops late events there", () => {
      agentEventStore.merge([restart()]);
      expect(seqs(stream())).toEqual([1, 2, 3, 4, 9]);
      agentEventStore.merge([agentEvent(6, "delta", { content: "late" })]);
      agentEventStore.merge([agentEvent(7, "tool-result", { toolCallId: "x7" })]);
      expect(seqs(stream())).toEqual([1, 2, 3, 4, 9]);
    });

    it("changes nothing when the same boundary comes again", () => {
      agentEventStore.merge([restart()]);
      const before = agentEventStore.get();
      agentEventStore.merge([restart(), agentEvent(10, "turn-start", { historyThroughSeq: 4 }, { turnId: "t2" })]);
      // A second restart to the same boundary only cuts what the first one did.
      expect(seqs(stream())).toEqual([1, 2, 3, 4, 10]);
      const settled = agentEventStore.get();
      agentEventStore.merge([restart()]);
      expect(agentEventStore.get()).toBe(settled);
      expect(before.streams.c1).not.toBe(stream());
    });

    it("cuts nothing when the boundary is just before the turn-start", () => {
      agentEventStore.merge([agentEvent(9, "turn-start", { historyThroughSeq: 8 }, { turnId: "t2" })]);
      expect(seqs(stream())).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
      agentEventStore.merge([agentEvent(10, "turn-start", { historyThroughSeq: 10 }, { turnId: "t3" })]);
      expect(seqs(stream())).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    });
  });
});

describe("delta batching", () => {
  it("holds deltas until their turn-start, which merges them in seq order in one change", () => {
    vi.useFakeTimers();
    const listener = vi.fn();
    const stop = agentEventStore.subscribe(listener);
    queueAgentEvent(agentEvent(3, "delta", { content: "b" }));
    queueAgentEvent(agentEvent(2, "delta", { content: "a" }));
    expect(stream()).toBeUndefined();
    queueAgentEvent(agentEvent(1, "turn-start", { historyThroughSeq: 0 }));
    expect(listener).toHaveBeenCalledTimes(1);
    expect(seqs(stream())).toEqual([1, 2, 3]);
    stop();
  });

  it("merges waiting deltas after 32 ms", () => {
    vi.useFakeTimers();
    queueAgentEvent(agentEvent(1, "delta", { content: "a" }));
    vi.advanceTimersByTime(31);
    expect(stream()).toBeUndefined();
    queueAgentEvent(agentEvent(2, "delta", { content: "b" }));
    vi.advanceTimersByTime(1);
    expect(seqs(stream())).toEqual([1, 2]);
  });
});

describe("replay", () => {
  const page = (from: number, count: number) => Array.from({ length: count }, (_v, i) => agentEvent(from + i, "usage"));

  it.each([
    ["a full page asks again from the new cursor", [page(1, 2000), page(2001, 5)], [0, 2000], 2005],
    ["a short page stops", [page(1, 1999), page(2000, 1)], [0], 1999],
    ["a page whose highest seq is not above after stops", [page(1, 2000), page(1, 2000)], [0, 2000], 2000],
  ])("%s", async (_name, pages, afters, cursor) => {
    const answers = [...pages];
    const ipc = installIpc({ replay_agent_events: () => answers.shift() ?? [] });
    await replayConversation("c1");
    expect(ipc.calls.map((c) => c.args)).toEqual(afters.map((after) => ({ conversationId: "c1", after, limit: 2000 })));
    expect(replayCursor("c1")).toBe(cursor);
  });

  it("stops after 64 requests", async () => {
    let next = 1;
    const ipc = installIpc({
      replay_agent_events: () => {
        const events = page(next, 2000);
        next += 2000;
        return events;
      },
    });
    await replayConversation("c1");
    expect(ipc.calls).toHaveLength(64);
  });

  it("runs one replay per conversation; afterPending queues exactly one more", async () => {
    const first = deferred<AgentEvent[]>();
    const answers: (() => unknown)[] = [() => first.promise, () => [], () => []];
    const ipc = installIpc({ replay_agent_events: () => answers.shift()!() });
    const a = replayConversation("c1");
    const b = replayConversation("c1");
    const c = replayConversation("c1", { afterPending: true });
    expect(b).toBe(a);
    first.resolve([agentEvent(1, "turn-start", { historyThroughSeq: 0 })]);
    await Promise.all([a, b, c]);
    expect(ipc.calls.map((call) => call.args.after)).toEqual([0, 1]);
  });

  it("tells replay subscribers after success only, and keeps the cursor after a failure", async () => {
    const seen: string[] = [];
    onReplayed((c) => seen.push(c));
    let fail = false;
    installIpc({
      replay_agent_events: () => {
        if (fail) throw { key: "error.db", args: {}, message: "locked" };
        return [agentEvent(1, "turn-start", { historyThroughSeq: 0 })];
      },
    });
    await replayConversation("c1");
    fail = true;
    await expect(replayConversation("c1")).rejects.toThrow();
    expect(seen).toEqual(["c1"]);
    expect(replayCursor("c1")).toBe(1);
  });

  it("gives the replayed milestones up to the cursor only", async () => {
    installIpc({ replay_agent_events: () => [agentEvent(1, "turn-start", { historyThroughSeq: 0 })] });
    await replayConversation("c1");
    agentEventStore.merge([agentEvent(2, "done", { status: "done" })]);
    expect(seqs(replayedMilestones("c1"))).toEqual([1]);
  });
});

describe("listeners", () => {
  it("registers the eleven kinds once in order and tracks a live turn-start", async () => {
    const ipc = installIpc({});
    await Promise.all([listenAgentEvents(), listenAgentEvents()]);
    expect(vi.mocked(ipc.listen).mock.calls.map((c) => c[0])).toEqual([
      "agent://turn-start",
      "agent://delta",
      "agent://reply-reset",
      "agent://tool-start",
      "agent://tool-result",
      "agent://tool-progress",
      "agent://approval-request",
      "agent://approval-resolved",
      "agent://usage",
      "agent://done",
      "agent://error",
    ]);
    ipc.emit("agent://turn-start", agentEvent(1, "turn-start", {}, { turnId: "live" }));
    expect(trackedTurnOf("c1")).toEqual({ turnId: "live" });
  });

  it("removes every registration when one fails, and tries again on the next call", async () => {
    const removed: string[] = [];
    let failOn: string | null = "agent://tool-result";
    const ipc = installIpc({});
    ipc.listen = vi.fn(async (event: string) => {
      if (event === failOn) throw "refused";
      return () => removed.push(event);
    });
    await expect(listenAgentEvents()).rejects.toBe("refused");
    expect(removed).toEqual(["agent://turn-start", "agent://delta", "agent://reply-reset", "agent://tool-start"]);
    failOn = null;
    await listenAgentEvents();
    expect(ipc.listen).toHaveBeenCalledTimes(5 + 11);
  });
});

describe("reconcile loop", () => {
  it("reports a tracked turn as finished once, only after its done came by replay", async () => {
    vi.useFakeTimers();
    const t = turn("c1", "t1");
    const persisted: AgentEvent[] = [t(1, "turn-start", { historyThroughSeq: 0 }), t(2, "delta", { content: "hi" })];
    const ipc = installIpc({
      replay_agent_events: (args) => persisted.filter((e) => e.seq > (args.after as number)),
    });
    trackTurn("c1", "t1");
    const finished = vi.fn();
    const stop = startAgentReconcile(null, finished, vi.fn());
    await vi.advanceTimersByTimeAsync(0);
    expect(finished).not.toHaveBeenCalled();

    // The done arrives live first: nothing yet.
    ipc.emit("agent://done", t(3, "done", { status: "done" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(finished).not.toHaveBeenCalled();

    persisted.push(t(3, "done", { status: "done" }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(finished).toHaveBeenCalledTimes(1);
    expect(finished.mock.calls[0][0]).toBe("c1");
    expect(seqs(finished.mock.calls[0][1])).toEqual([1, 2, 3]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(finished).toHaveBeenCalledTimes(1);
    stop();
  });

  it("tracks the running turn of the visible conversation, and reports each failing source once", async () => {
    vi.useFakeTimers();
    let failing = true;
    installIpc({
      replay_agent_events: (args) => {
        if (failing) throw { key: "error.db", args: {}, message: "locked" };
        return (args.after as number) < 1 ? [agentEvent(1, "turn-start", { historyThroughSeq: 0 }, { turnId: "mcp" })] : [];
      },
    });
    const onError = vi.fn();
    const stop = startAgentReconcile("c1", vi.fn(), onError);
    await vi.advanceTimersByTimeAsync(4000);
    expect(onError).toHaveBeenCalledTimes(1);
    failing = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(trackedTurnOf("c1")).toEqual({ turnId: "mcp" });
    failing = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(onError).toHaveBeenCalledTimes(2);
    stop();
  });
});

describe("tool results", () => {
  it("reports new results of an awaited turn once, and none of a finished untracked turn", () => {
    const results: AgentEvent[][] = [];
    const stop = subscribeToolResults((r) => results.push(r));
    const t = turn("c1", "t1");
    agentEventStore.merge([t(1, "turn-start", { historyThroughSeq: 0 }), t(2, "tool-result", { toolCallId: "a", status: "done" })]);
    agentEventStore.merge([t(2, "tool-result", { toolCallId: "a", status: "done" }), t(3, "tool-result", { toolCallId: "b", status: "done" })]);
    const old = turn("c2", "t9");
    agentEventStore.merge([old(1, "turn-start"), old(2, "tool-result", { toolCallId: "z" }), old(3, "done", { status: "done" })]);
    expect(results.map((r) => seqs(r))).toEqual([[2], [3]]);
    stop();
  });
});
