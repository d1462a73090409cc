// Views derived from a conversation's milestones: its turns, its tool calls with their approval
// and result, and the activity shown beside it in lists.
import { historyBoundary, isText, payloadOf, type AgentEvent } from "./events";

export function latestTurnStart(milestones: readonly AgentEvent[]): AgentEvent | undefined {
  for (let i = milestones.length - 1; i >= 0; i--) if (milestones[i].kind === "turn-start") return milestones[i];
  return undefined;
}

export function doneOfTurn(milestones: readonly AgentEvent[], turnId: string): AgentEvent | undefined {
  for (let i = milestones.length - 1; i >= 0; i--) {
    const e = milestones[i];
    if (e.kind === "done" && e.turnId === turnId) return e;
  }
  return undefined;
}

// The last turn-start while its turn has not ended.
export function runningTurnStart(milestones: readonly AgentEvent[]): AgentEvent | undefined {
  const start = latestTurnStart(milestones);
  return start && !doneOfTurn(milestones, start.turnId) ? start : undefined;
}

export function latestHistoryRewind(milestones: readonly AgentEvent[]): AgentEvent | undefined {
  for (let i = milestones.length - 1; i >= 0; i--) {
    const e = milestones[i];
    if (e.kind === "turn-start" && historyBoundary(e) !== undefined) return e;
  }
  return undefined;
}

export function isQuestionnaireRequest(event: AgentEvent | undefined): boolean {
  return event?.kind === "approval-request" && payloadOf(event).title === "ask_user";
}

export interface ToolCallEntry {
  event: AgentEvent;
  request?: AgentEvent;
  result?: AgentEvent;
  resolution?: AgentEvent;
  completion?: AgentEvent;
}

// The tool calls of a conversation in the order their first event appeared. Questionnaires are
// shown as questionnaires, and a result without its call is no call to show.
export function collectToolCalls(milestones: readonly AgentEvent[]): ToolCallEntry[] {
  const doneByTurn = new Map<string, AgentEvent>();
  const resolutions = new Map<string, AgentEvent>();
  const entries = new Map<string, { event: AgentEvent; start?: AgentEvent; request?: AgentEvent; result?: AgentEvent }>();
  for (const e of milestones) {
    const p = payloadOf(e);
    if (e.kind === "done") doneByTurn.set(e.turnId, e);
    else if (e.kind === "approval-resolved" && isText(p.approvalId)) resolutions.set(p.approvalId, e);
    else if ((e.kind === "tool-start" || e.kind === "approval-request" || e.kind === "tool-result") && isText(p.toolCallId)) {
      let entry = entries.get(p.toolCallId);
      if (!entry) entries.set(p.toolCallId, (entry = { event: e }));
      if (e.kind === "tool-start") {
        entry.start = e;
        entry.event = e;
      } else if (e.kind === "approval-request") entry.request = e;
      else entry.result = e;
    }
  }
  const calls: ToolCallEntry[] = [];
  for (const entry of entries.values()) {
    if (entry.request && isQuestionnaireRequest(entry.request)) continue;
    if (!entry.start && !entry.request) continue;
    const approvalId = entry.request ? payloadOf(entry.request).approvalId : undefined;
    calls.push({
      event: entry.event,
      request: entry.request,
      result: entry.result,
      resolution: isText(approvalId) ? resolutions.get(approvalId) : undefined,
      completion: doneByTurn.get(entry.event.turnId),
    });
  }
  return calls;
}

// The open approval request of a call: asked, and neither answered, finished nor ended with its turn.
export function pendingApprovalOf(entry: ToolCallEntry): AgentEvent | undefined {
  return entry.request && !entry.resolution && !entry.result && !entry.completion ? entry.request : undefined;
}

export type ActivityStatus = "running" | "completed" | "waiting-answer" | "waiting-input" | "waiting-approval";
export interface ConversationActivity {
  status: ActivityStatus;
  active: boolean;
}

export interface ConversationRow {
  id: string;
  message_count?: number;
  messages?: unknown[];
  agent_status?: {
    turn_id?: string | null;
    turn_status?: string | null;
    event_seq?: number | null;
    pending?: { approval_id?: string | null; status?: string | null } | null;
  } | null;
}

function endedActivity(status: unknown): ConversationActivity {
  return { status: status === "done" ? "completed" : "waiting-input", active: false };
}

function hasMessages(row: ConversationRow): boolean {
  if (typeof row.message_count === "number") return row.message_count > 0;
  return Array.isArray(row.messages) && row.messages.length > 0;
}

// What a conversation is doing, from its list row and the events this window holds of it.
export function conversationActivity(row: ConversationRow, milestones: readonly AgentEvent[]): ConversationActivity | undefined {
  const agent = row.agent_status ?? undefined;
  const base = typeof agent?.event_seq === "number" ? agent.event_seq : 0;
  let start: AgentEvent | undefined;
  for (const e of milestones) {
    if (e.kind === "turn-start" && e.conversationId === row.id && e.seq > base && (!start || e.seq > start.seq)) start = e;
  }
  if (!start && agent?.turn_status !== "running") {
    if (agent || !hasMessages(row)) return endedActivity(agent?.turn_status);
    return undefined;
  }
  const turnId = start ? start.turnId : (agent?.turn_id ?? undefined);
  const requests = new Map<string, { seq: number; status: ActivityStatus }>();
  const resolvedAt = new Map<string, number>();
  if (!start && agent?.pending && isText(agent.pending.approval_id)) {
    const status: ActivityStatus = agent.pending.status === "waiting-answer" ? "waiting-answer" : "waiting-approval";
    requests.set(agent.pending.approval_id, { seq: base, status });
  }
  const from = start ? start.seq : base;
  for (const e of milestones) {
    if (e.seq <= from || e.turnId !== turnId) continue;
    const p = payloadOf(e);
    if (e.kind === "done") return endedActivity(p.status);
    if (e.kind === "approval-resolved" && isText(p.approvalId)) {
      resolvedAt.set(p.approvalId, Math.max(resolvedAt.get(p.approvalId) ?? -Infinity, e.seq));
    } else if (e.kind === "approval-request" && isText(p.approvalId)) {
      const known = requests.get(p.approvalId);
      if (!known || e.seq > known.seq) {
        requests.set(p.approvalId, { seq: e.seq, status: isQuestionnaireRequest(e) ? "waiting-answer" : "waiting-approval" });
      }
    }
  }
  let open: { seq: number; status: ActivityStatus } | undefined;
  for (const [id, request] of requests) {
    const resolved = resolvedAt.get(id);
    if (resolved !== undefined && resolved > request.seq) continue;
    if (!open || request.seq > open.seq) open = request;
  }
  return { status: open ? open.status : "running", active: true };
}
