// Follows every registered operation past "running": settles it once its turn's end has come by
// replay, reads the game's install list back, and tells the user in one notice per batch.
import { CancelledError, type QueryClient } from "@tanstack/react-query";
import { errorText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { refreshKeys } from "../../../shared/lib/refresh";
import { wordingText, type Wording } from "../../../shared/stores/notices";
import { historyBoundary, isRecord, isText, type AgentEvent } from "../events";
import { agentEventStore, onReplayed, replayedMilestones } from "../eventStore";
import { operationNotice, readbackFailure, type InstallRecord } from "./notices";
import { operationRegistry, type Operation } from "./registry";
import { RETRIED_DETAIL, settleOperation } from "./settlement";

const INVALID_LIST = "安装列表返回无效数据。";

class InvalidInstallList extends Error {}

function groupKey(op: Operation): string {
  return `${op.conversationId}\u0000${op.turnId}`;
}

function validList(value: unknown, gameId: string): value is InstallRecord[] {
  return Array.isArray(value) && value.every((r) => isRecord(r) && r.gameId === gameId && isText(r.id) && isText(r.status));
}

export function startOperationSupervisor(client: QueryClient, notify: (text: Wording) => void): () => void {
  let stopped = false;
  let applying = false;
  // The seq of each running turn group's turn-start, once the store held it.
  const startSeqs = new Map<string, number>();
  const reading = new Set<string>();
  // Removal notices of a game, kept while further removals of that game are pending.
  const removalNotices = new Map<string, Wording[]>();

  const rememberStarts = () => {
    for (const op of Object.values(operationRegistry.get())) {
      if (op.status !== "running" || !op.conversationId) continue;
      const key = groupKey(op);
      if (startSeqs.has(key)) continue;
      const marks = agentEventStore.get().milestones[op.conversationId] ?? [];
      const start = marks.find((e) => e.kind === "turn-start" && e.turnId === op.turnId);
      if (start) startSeqs.set(key, start.seq);
    }
  };

  const removalPending = (gameId: string) => Object.values(operationRegistry.get()).some((op) => op.kind === "remove" && op.gameId === gameId);

  const cycle = (onlyConversation?: string) => {
    if (stopped || applying) return;
    for (const gameId of Array.from(removalNotices.keys())) {
      if (!reading.has(gameId) && !removalPending(gameId)) removalNotices.delete(gameId);
    }
    rememberStarts();
    const groups = new Map<string, Operation[]>();
    for (const op of Object.values(operationRegistry.get())) {
      if (op.status !== "running" || !op.conversationId) continue;
      if (onlyConversation !== undefined && op.conversationId !== onlyConversation) continue;
      const key = groupKey(op);
      groups.set(key, [...(groups.get(key) ?? []), op]);
    }
    const changes: Record<string, Operation> = {};
    for (const [key, ops] of groups) {
      const { conversationId, turnId } = ops[0];
      const replayed = replayedMilestones(conversationId!);
      const turnEvents = replayed.filter((e) => e.turnId === turnId);
      const done = turnEvents.find((e) => e.kind === "done");
      if (done) {
        startSeqs.delete(key);
        for (const op of ops) changes[op.id] = { ...op, status: "verifying", settlement: settleOperation(op, turnEvents, done) };
        continue;
      }
      const seq = startSeqs.get(key);
      if (seq === undefined) continue;
      const rewound = replayed.some((e: AgentEvent) => {
        const h = historyBoundary(e);
        return e.kind === "turn-start" && e.seq > seq && h !== undefined && h < seq;
      });
      if (rewound) {
        startSeqs.delete(key);
        for (const op of ops) changes[op.id] = { ...op, status: "verifying", settlement: { outcome: "failed", detail: RETRIED_DETAIL } };
      }
    }
    if (Object.keys(changes).length > 0) {
      applying = true;
      try {
        operationRegistry.update(changes);
      } finally {
        applying = false;
      }
    }
    const byGame = new Map<string, Operation[]>();
    for (const op of Object.values(operationRegistry.get())) {
      if (op.status !== "verifying" || reading.has(op.gameId)) continue;
      byGame.set(op.gameId, [...(byGame.get(op.gameId) ?? []), op]);
    }
    for (const [gameId, batch] of byGame) void readBack(gameId, batch);
  };

  const fetchInstalls = (gameId: string) =>
    client.fetchQuery({
      queryKey: ["installs", gameId],
      queryFn: async () => {
        const list = await invokeCommand<unknown>("list_installs", { gameId });
        if (!validList(list, gameId)) throw new InvalidInstallList(INVALID_LIST);
        return list;
      },
      staleTime: 0,
      retry: false,
      networkMode: "always",
    });

  const readBack = async (gameId: string, batch: Operation[]) => {
    reading.add(gameId);
    try {
      await client.cancelQueries({ queryKey: ["installs", gameId], exact: true });
      if (stopped) return;
      let records: InstallRecord[] | undefined;
      let failure: unknown;
      for (let attempt = 0; attempt < 2; attempt++) {
        try {
          records = await fetchInstalls(gameId);
          failure = undefined;
          break;
        } catch (error) {
          failure = error;
          // Another fetch of the same key cancelled this one: ask once more.
          if (!(error instanceof CancelledError) || stopped) break;
        }
      }
      if (stopped) return;
      const current = operationRegistry.get();
      const unchanged = batch.filter((op) => current[op.id] === op);
      // Worded when shown, so that a switch of language words the notice anew.
      const notices: Wording[] = [];
      const removals: Wording[] = [];
      const changes: Record<string, Operation | null> = {};
      if (records) {
        refreshKeys(client, [["game", gameId], ["mod-library", gameId], ["mod-tags", gameId], ["games"], ["trash"]]);
        for (const op of unchanged) {
          changes[op.id] = null;
          (op.kind === "remove" ? removals : notices).push(() => operationNotice(op, records));
        }
      } else {
        const text = () => (failure instanceof InvalidInstallList ? translate(failure.message) : errorText(failure));
        for (const op of unchanged) {
          // The record keeps the failure's wording, so that its line follows a switch of language too.
          const sentence = () => readbackFailure(op, text());
          changes[op.id] = { ...op, status: "readback_failed", error: sentence };
          (op.kind === "remove" ? removals : notices).push(sentence);
        }
      }
      if (Object.keys(changes).length > 0) {
        applying = true;
        try {
          operationRegistry.update(changes);
        } finally {
          applying = false;
        }
      }
      if (removals.length > 0) removalNotices.set(gameId, [...(removalNotices.get(gameId) ?? []), ...removals]);
      const shown = removals.length > 0 ? [...notices, ...(removalNotices.get(gameId) ?? [])] : notices;
      if (shown.length > 0) notify(() => shown.map((wording) => wordingText(wording)).join(" "));
      if (removals.length > 0 && !removalPending(gameId)) removalNotices.delete(gameId);
    } finally {
      reading.delete(gameId);
      if (!stopped) cycle();
    }
  };

  const stopRegistry = operationRegistry.subscribe(() => cycle());
  const stopStore = agentEventStore.subscribe((next, previous) => {
    if (next.milestones !== previous.milestones) rememberStarts();
  });
  const stopReplayed = onReplayed((conversationId) => cycle(conversationId));
  cycle();
  return () => {
    stopped = true;
    stopRegistry();
    stopStore();
    stopReplayed();
  };
}
