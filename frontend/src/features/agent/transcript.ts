// The transcript of a conversation: its stored messages with the streamed text of the turns that
// are still arriving laid over them, and the errors of its turns.
import { isText, nonEmptyText, payloadOf, type AgentEvent } from "./events";
import type { StoredMessage } from "./api";

export interface ShownMessage extends StoredMessage {
  errors: string[];
}

// Applies the reply events in seq order to copies of the messages; a reply not yet fetched is
// added as an assistant message.
export function applyStream(messages: readonly StoredMessage[], stream: readonly AgentEvent[]): StoredMessage[] {
  const out = messages.map((m) => ({ ...m }));
  const byId = new Map(out.map((m) => [m.id, m]));
  for (const event of stream) {
    if (event.kind !== "delta" && event.kind !== "reply-reset") continue;
    const id = event.messageId;
    if (!nonEmptyText(id)) continue;
    let message = byId.get(id);
    if (event.kind === "reply-reset") {
      if (message) {
        message.content = "";
        message.reasoning = "";
      }
      continue;
    }
    const p = payloadOf(event);
    if (!message) {
      message = { id, role: "assistant", content: "", reasoning: "" };
      byId.set(id, message);
      out.push(message);
    }
    if (isText(p.content)) message.content = (message.content ?? "") + p.content;
    if (isText(p.reasoning)) message.reasoning = (message.reasoning ?? "") + p.reasoning;
  }
  return out;
}

// The text a stream rebuilt for a message replaces the fetched one: a message that the stream
// touched starts from empty once its reply was reset or when the fetched copy predates the turn.
export function streamedMessages(messages: readonly StoredMessage[], stream: readonly AgentEvent[]): StoredMessage[] {
  const streamed = new Set<string>();
  for (const e of stream) if ((e.kind === "delta" || e.kind === "reply-reset") && nonEmptyText(e.messageId)) streamed.add(e.messageId);
  const base = messages.map((m) => (streamed.has(m.id) ? { ...m, content: "", reasoning: "" } : m));
  return applyStream(base, stream);
}

export interface TranscriptView {
  messages: ShownMessage[];
  unlinkedErrors: string[];
}

// Only user and assistant messages are shown; an error joins its message (or its turn's reply)
// when that one is shown, else it is listed after the messages.
export function buildTranscript(messages: readonly StoredMessage[], stream: readonly AgentEvent[], milestones: readonly AgentEvent[]): TranscriptView {
  const shown: ShownMessage[] = streamedMessages(messages, stream)
    .filter((m) => m.role === "user" || m.role === "assistant")
    .map((m) => ({ ...m, errors: [] }));
  const byId = new Map(shown.map((m) => [m.id, m]));
  const replyOfTurn = new Map<string, string>();
  for (const e of stream) {
    if (e.kind === "delta" && nonEmptyText(e.messageId) && !replyOfTurn.has(e.turnId)) replyOfTurn.set(e.turnId, e.messageId);
  }
  const unlinkedErrors: string[] = [];
  for (const e of milestones) {
    if (e.kind !== "error") continue;
    const text = payloadOf(e).message;
    if (!nonEmptyText(text)) continue;
    const target = (nonEmptyText(e.messageId) ? byId.get(e.messageId) : undefined) ?? byId.get(replyOfTurn.get(e.turnId) ?? "");
    if (target) target.errors.push(text);
    else unlinkedErrors.push(text);
  }
  return { messages: shown, unlinkedErrors };
}

// While the detail after a restart is being fetched, only the messages before the one the
// restart named stay on screen (none when that message is not among them).
export function messagesBeforeRewind(messages: readonly StoredMessage[], rewind: AgentEvent | undefined): StoredMessage[] {
  const id = rewind?.messageId;
  const index = nonEmptyText(id) ? messages.findIndex((m) => m.id === id) : -1;
  return index < 0 ? [] : messages.slice(0, index);
}
