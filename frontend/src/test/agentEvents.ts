// Builders of agent events for the tests of the agent modules.
import type { AgentEvent } from "../features/agent";

export function agentEvent(
  seq: number,
  kind: string,
  payload: Record<string, unknown> = {},
  { conversationId = "c1", turnId = "t1" }: { conversationId?: string; turnId?: string } = {},
): AgentEvent {
  return { seq, conversationId, turnId, messageId: null, kind, payload, createdAt: "2026-01-01T00:00:00Z" };
}

// A turn of one conversation: every event gets the same conversation and turn.
export function turn(conversationId: string, turnId: string) {
  return (seq: number, kind: string, payload: Record<string, unknown> = {}) => agentEvent(seq, kind, payload, { conversationId, turnId });
}
