// Keeping the window's copy in step with the back end: a pass every two seconds replays the
// awaited and the visible conversations and reports turns that have finished; a store watcher
// reports new tool results of turns that are still awaited or running.
import { isDesktop } from "../../shared/lib/ipc";
import type { AgentEvent } from "./events";
import {
  agentEventStore,
  listenAgentEvents,
  replayConversation,
  replayCursor,
  trackTurn,
  trackedConversations,
  trackedTurnOf,
  untrackTurn,
} from "./eventStore";
import { doneOfTurn, latestTurnStart } from "./selectors";

export const RECONCILE_INTERVAL_MS = 2000;

export type TurnFinished = (conversationId: string, events: readonly AgentEvent[]) => void;

export function startAgentReconcile(
  visibleConversationId: string | null | undefined,
  onTurnFinished: TurnFinished,
  onError: (error: unknown) => void,
): () => void {
  if (!isDesktop()) return () => {};
  let stopped = false;
  const failing = new Set<string>();
  const report = (key: string, error: unknown) => {
    if (stopped || failing.has(key)) return;
    failing.add(key);
    onError(error);
  };

  const settle = (c: string) => {
    const marks = agentEventStore.get().milestones[c] ?? [];
    const z = latestTurnStart(marks);
    if (!z) return;
    const t = doneOfTurn(marks, z.turnId);
    const tracked = trackedTurnOf(c);
    if (!t) {
      // A turn started elsewhere becomes awaited while its conversation is visible.
      if (!tracked) trackTurn(c, z.turnId);
      return;
    }
    if (!tracked || t.seq > replayCursor(c)) return;
    const trackedStart = tracked.turnId === undefined ? undefined : marks.find((e) => e.kind === "turn-start" && e.turnId === tracked.turnId);
    const trackedIsOlder = trackedStart !== undefined && trackedStart.seq < z.seq;
    if (tracked.turnId !== undefined && tracked.turnId !== z.turnId && !trackedIsOlder) return;
    untrackTurn(c);
    const stream = agentEventStore.get().streams[c] ?? [];
    onTurnFinished(
      c,
      stream.filter((e) => e.turnId === z.turnId),
    );
  };

  const pass = () => {
    listenAgentEvents().then(
      () => failing.delete("listeners"),
      (error: unknown) => report("listeners", error),
    );
    const conversations = new Set(trackedConversations());
    if (visibleConversationId) conversations.add(visibleConversationId);
    for (const c of conversations) {
      replayConversation(c).then(
        () => {
          if (stopped) return;
          failing.delete(c);
          settle(c);
        },
        (error: unknown) => report(c, error),
      );
    }
  };

  pass();
  const timer = setInterval(pass, RECONCILE_INTERVAL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

// New tool results of awaited or running turns, one call per store change that brought any.
export function subscribeToolResults(callback: (results: AgentEvent[]) => void): () => void {
  return agentEventStore.subscribe((next, previous) => {
    if (next.milestones === previous.milestones) return;
    const found: AgentEvent[] = [];
    for (const [c, marks] of Object.entries(next.milestones)) {
      const before = previous.milestones[c];
      if (marks === before) continue;
      const f = latestTurnStart(marks);
      if (!f || !(trackedTurnOf(c) || !doneOfTurn(marks, f.turnId))) continue;
      const seen = new Set((before ?? []).map((e) => e.seq));
      for (const e of marks) {
        if (e.seq >= f.seq && e.kind === "tool-result" && e.turnId === f.turnId && !seen.has(e.seq)) found.push(e);
      }
    }
    if (found.length > 0) callback(found);
  });
}
