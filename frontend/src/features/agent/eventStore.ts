// The window's one copy of the agent's event log. Live events and replayed pages both flow in
// through `merge`, keyed by seq, so duplicates, late arrivals and reordering do no harm. Arrays
// are replaced, never changed in place: a view tells by identity whether its conversation moved.
import { useSyncExternalStore } from "react";
import { invokeCommand, listenEvent } from "../../shared/lib/invoke";
import { isDesktop, type Unlisten } from "../../shared/lib/ipc";
import { AGENT_EVENT_KINDS, historyBoundary, isMilestone, lowerBound, type AgentEvent } from "./events";

export type EventsByConversation = Readonly<Record<string, readonly AgentEvent[]>>;

export interface AgentEventState {
  streams: EventsByConversation;
  milestones: EventsByConversation;
}

type StoreListener = (next: AgentEventState, previous: AgentEventState) => void;

const DELTA_BATCH_MS = 32;
export const REPLAY_PAGE = 2000;
const MAX_REPLAY_REQUESTS = 64;

interface Tracked {
  turnId?: string;
}

let state: AgentEventState = { streams: {}, milestones: {} };
const listeners = new Set<StoreListener>();
// Closed intervals [first, last] of discarded history, sorted, disjoint and not adjacent.
const cutRanges = new Map<string, [number, number][]>();
const replayCursors = new Map<string, number>();
const replaysInFlight = new Map<string, Promise<void>>();
const trackedTurns = new Map<string, Tracked>();
const replaySubscribers = new Set<(conversationId: string) => void>();
let deltaQueue: AgentEvent[] = [];
let deltaTimer: ReturnType<typeof setTimeout> | undefined;
let registration: Promise<void> | null = null;

// Adds [first, last] to a conversation's cut ranges; true when no stored range already held it.
function insertCut(conversationId: string, first: number, last: number): boolean {
  const ranges = cutRanges.get(conversationId) ?? [];
  if (ranges.some(([a, b]) => a <= first && b >= last)) return false;
  let lo = first;
  let hi = last;
  const kept: [number, number][] = [];
  for (const [a, b] of ranges) {
    if (b < first - 1 || a > last + 1) kept.push([a, b]);
    else {
      lo = Math.min(lo, a);
      hi = Math.max(hi, b);
    }
  }
  kept.push([lo, hi]);
  kept.sort((x, y) => x[0] - y[0]);
  cutRanges.set(conversationId, kept);
  return true;
}

function inCut(ranges: readonly [number, number][], seq: number): boolean {
  let lo = 0;
  let hi = ranges.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (ranges[mid][1] < seq) lo = mid + 1;
    else hi = mid;
  }
  return lo < ranges.length && ranges[lo][0] <= seq;
}

function withoutRange(events: readonly AgentEvent[] | undefined, first: number, last: number) {
  if (!events) return events;
  const start = lowerBound(events, first);
  const end = lowerBound(events, last + 1);
  return start === end ? events : [...events.slice(0, start), ...events.slice(end)];
}

// Merges a sorted batch into a sorted array; the same array when nothing new came.
function mergeSorted(current: readonly AgentEvent[] | undefined, batch: readonly AgentEvent[]): readonly AgentEvent[] | undefined {
  const existing = current ?? [];
  const fresh = batch.filter((e) => {
    const i = lowerBound(existing, e.seq);
    return !(i < existing.length && existing[i].seq === e.seq);
  });
  if (fresh.length === 0) return current;
  if (existing.length === 0 || fresh[0].seq > existing[existing.length - 1].seq) return [...existing, ...fresh];
  const start = lowerBound(existing, fresh[0].seq);
  const merged = existing.slice(0, start);
  let i = start;
  let j = 0;
  while (i < existing.length || j < fresh.length) {
    if (j >= fresh.length || (i < existing.length && existing[i].seq < fresh[j].seq)) merged.push(existing[i++]);
    else merged.push(fresh[j++]);
  }
  return merged;
}

function lastTurnStart(events: readonly AgentEvent[] | undefined): AgentEvent | undefined {
  if (!events) return undefined;
  for (let i = events.length - 1; i >= 0; i--) if (events[i].kind === "turn-start") return events[i];
  return undefined;
}

function trackedTurnIsOlderThan(events: readonly AgentEvent[], turnId: string, seq: number): boolean {
  return events.some((e) => e.turnId === turnId && e.seq < seq);
}

function publish(next: AgentEventState) {
  const previous = state;
  state = next;
  for (const listener of Array.from(listeners)) listener(next, previous);
}

function validEvent(value: unknown): value is AgentEvent {
  if (typeof value !== "object" || value === null) return false;
  const e = value as Partial<AgentEvent>;
  return typeof e.seq === "number" && Number.isSafeInteger(e.seq) && typeof e.conversationId === "string" && e.conversationId !== "";
}

function merge(events: readonly unknown[]) {
  const groups = new Map<string, Map<number, AgentEvent>>();
  for (const event of events) {
    if (!validEvent(event)) continue;
    let group = groups.get(event.conversationId);
    if (!group) groups.set(event.conversationId, (group = new Map()));
    group.set(event.seq, event);
  }
  let streams: Record<string, readonly AgentEvent[]> | null = null;
  let milestones: Record<string, readonly AgentEvent[]> | null = null;
  for (const [conversationId, group] of groups) {
    let batch = Array.from(group.values()).sort((a, b) => a.seq - b.seq);
    let stream: readonly AgentEvent[] | undefined = state.streams[conversationId];
    let marks: readonly AgentEvent[] | undefined = state.milestones[conversationId];
    const before = { stream, marks };
    const previousMarks = marks;
    for (const event of batch) {
      const h = historyBoundary(event);
      if (h === undefined || h + 1 === event.seq) continue;
      if (insertCut(conversationId, h + 1, event.seq - 1)) {
        stream = withoutRange(stream, h + 1, event.seq - 1);
        marks = withoutRange(marks, h + 1, event.seq - 1);
      }
    }
    const ranges = cutRanges.get(conversationId);
    if (ranges && ranges.length > 0 && batch[0].seq <= ranges[ranges.length - 1][1]) {
      batch = batch.filter((e) => !inCut(ranges, e.seq));
    }
    stream = mergeSorted(stream, batch);
    marks = mergeSorted(marks, batch.filter(isMilestone));
    if (marks !== previousMarks && marks) {
      const previousSeqs = new Set((previousMarks ?? []).map((e) => e.seq));
      const newBoundary = batch.some((e) => historyBoundary(e) !== undefined && !previousSeqs.has(e.seq));
      const w = newBoundary ? lastTurnStart(marks) : undefined;
      if (w) {
        const tracked = trackedTurns.get(conversationId);
        if (!tracked || tracked.turnId === undefined || trackedTurnIsOlderThan(marks, tracked.turnId, w.seq)) {
          trackedTurns.set(conversationId, { turnId: w.turnId });
        }
      }
    }
    if (stream !== before.stream) (streams ??= { ...state.streams })[conversationId] = stream ?? [];
    if (marks !== before.marks) (milestones ??= { ...state.milestones })[conversationId] = marks ?? [];
  }
  if (streams || milestones) publish({ streams: streams ?? state.streams, milestones: milestones ?? state.milestones });
}

export const agentEventStore = {
  get: (): AgentEventState => state,
  subscribe(listener: StoreListener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  merge,
};

export function useAgentEvents<T>(select: (s: AgentEventState) => T): T {
  return useSyncExternalStore(
    (notify) => agentEventStore.subscribe(() => notify()),
    () => select(state),
  );
}

function flushDeltas(extra?: AgentEvent) {
  clearTimeout(deltaTimer);
  deltaTimer = undefined;
  const batch = extra ? [...deltaQueue, extra] : deltaQueue;
  deltaQueue = [];
  if (batch.length > 0) merge(batch);
}

// Streamed deltas wait up to 32 ms and are merged in one batch; any other event is merged at once
// together with the waiting deltas.
export function queueAgentEvent(event: AgentEvent) {
  if (event?.kind === "delta") {
    deltaQueue.push(event);
    deltaTimer ??= setTimeout(() => flushDeltas(), DELTA_BATCH_MS);
    return;
  }
  flushDeltas(event);
}

export function replayCursor(conversationId: string): number {
  return replayCursors.get(conversationId) ?? 0;
}

export function trackedTurnOf(conversationId: string): Tracked | undefined {
  return trackedTurns.get(conversationId);
}

export function trackedConversations(): string[] {
  return Array.from(trackedTurns.keys());
}

export function untrackTurn(conversationId: string) {
  trackedTurns.delete(conversationId);
}

// Marks a turn as awaited. Without a turn id the conversation is awaited until its next turn
// shows up (a restart whose new id has not arrived yet).
export function trackTurn(conversationId: string, turnId?: string, options: { ifUntracked?: boolean } = {}) {
  if (options.ifUntracked) {
    if (trackedTurns.has(conversationId)) return;
    const cursor = replayCursor(conversationId);
    const marks = state.milestones[conversationId] ?? [];
    if (turnId !== undefined && marks.some((e) => e.kind === "done" && e.turnId === turnId && e.seq <= cursor)) return;
  }
  trackedTurns.set(conversationId, turnId === undefined ? {} : { turnId });
}

// The milestones up to and including the replay cursor.
export function replayedMilestones(conversationId: string): readonly AgentEvent[] {
  const marks = state.milestones[conversationId] ?? [];
  const end = lowerBound(marks, replayCursor(conversationId) + 1);
  return end === marks.length ? marks : marks.slice(0, end);
}

export function onReplayed(callback: (conversationId: string) => void): () => void {
  replaySubscribers.add(callback);
  return () => replaySubscribers.delete(callback);
}

async function runReplay(conversationId: string) {
  for (let request = 0; request < MAX_REPLAY_REQUESTS; request++) {
    const after = replayCursor(conversationId);
    const page = await invokeCommand<unknown>("replay_agent_events", { conversationId, after, limit: REPLAY_PAGE });
    const events = Array.isArray(page) ? page : [];
    if (events.length === 0) break;
    merge(events);
    let highest = -Infinity;
    for (const e of events) if (validEvent(e) && e.seq > highest) highest = e.seq;
    if (!(highest > after)) break;
    replayCursors.set(conversationId, highest);
    if (events.length < REPLAY_PAGE) break;
  }
  for (const subscriber of Array.from(replaySubscribers)) subscriber(conversationId);
}

// Fetches every stored event after the cursor. One replay per conversation at a time: a second
// call shares the running one, or with `afterPending` queues one more after it.
export function replayConversation(conversationId: string, options: { afterPending?: boolean } = {}): Promise<void> {
  const running = replaysInFlight.get(conversationId);
  if (running) {
    if (!options.afterPending) return running;
    const again = () => replayConversation(conversationId, { afterPending: true });
    return running.then(again, again);
  }
  const replay = runReplay(conversationId).finally(() => {
    if (replaysInFlight.get(conversationId) === replay) replaysInFlight.delete(conversationId);
  });
  replaysInFlight.set(conversationId, replay);
  return replay;
}

function onLiveEvent(event: AgentEvent) {
  queueAgentEvent(event);
  if (event?.kind !== "turn-start" || !validEvent(event)) return;
  const c = event.conversationId;
  if (event.seq <= replayCursor(c)) return;
  if (lastTurnStart(state.milestones[c])?.seq === event.seq) trackTurn(c, event.turnId);
}

// Registers the eleven "agent://" listeners once; every caller shares the one registration. If any
// registration fails, the ones made are removed and the next call tries again.
export function listenAgentEvents(): Promise<void> {
  if (!isDesktop()) return Promise.resolve();
  registration ??= (async () => {
    const made: Unlisten[] = [];
    try {
      for (const kind of AGENT_EVENT_KINDS) {
        made.push(await listenEvent<AgentEvent>(`agent://${kind}`, (e) => onLiveEvent(e.payload)));
      }
    } catch (failure) {
      for (const unlisten of made) unlisten();
      registration = null;
      throw failure;
    }
  })();
  return registration;
}

// Only for tests: forget everything, as a reload does.
export function resetAgentEventsForTests() {
  clearTimeout(deltaTimer);
  deltaTimer = undefined;
  deltaQueue = [];
  state = { streams: {}, milestones: {} };
  cutRanges.clear();
  replayCursors.clear();
  replaysInFlight.clear();
  trackedTurns.clear();
  replaySubscribers.clear();
  registration = null;
}
