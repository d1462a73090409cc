// The agent's events as the back end emits them ("agent://" + kind) and answers them from
// `replay_agent_events`: numbered per conversation, `seq` being the only ordering key.

export type AgentEventKind =
  | "turn-start"
  | "delta"
  | "reply-reset"
  | "tool-start"
  | "tool-result"
  | "tool-progress"
  | "approval-request"
  | "approval-resolved"
  | "usage"
  | "done"
  | "error";

export interface AgentEvent {
  seq: number;
  conversationId: string;
  turnId: string;
  messageId?: string | null;
  kind: AgentEventKind | string;
  payload: Record<string, unknown>;
  createdAt?: string;
}

// The order in which the listeners are registered.
export const AGENT_EVENT_KINDS: readonly AgentEventKind[] = [
  "turn-start",
  "delta",
  "reply-reset",
  "tool-start",
  "tool-result",
  "tool-progress",
  "approval-request",
  "approval-resolved",
  "usage",
  "done",
  "error",
];

// Kinds that only change text; every other kind changes the structure of a conversation.
const TEXT_KINDS = new Set(["delta", "reply-reset", "tool-progress"]);

export function isMilestone(event: AgentEvent): boolean {
  return !TEXT_KINDS.has(event.kind);
}

export function payloadOf(event: AgentEvent | undefined): Record<string, unknown> {
  const payload = event?.payload;
  return typeof payload === "object" && payload !== null && !Array.isArray(payload) ? payload : {};
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isText(value: unknown): value is string {
  return typeof value === "string";
}

export function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

// A turn-start's boundary of the visible history, when it is usable: a safe integer, at least 0
// and below the turn-start's own seq.
export function historyBoundary(event: AgentEvent): number | undefined {
  if (event.kind !== "turn-start") return undefined;
  const h = payloadOf(event).historyThroughSeq;
  return typeof h === "number" && Number.isSafeInteger(h) && h >= 0 && h < event.seq ? h : undefined;
}

// First index whose seq is not below `seq` (bisection over a sorted array).
export function lowerBound(events: readonly AgentEvent[], seq: number): number {
  let lo = 0;
  let hi = events.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (events[mid].seq < seq) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
