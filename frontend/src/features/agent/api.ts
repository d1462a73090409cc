// The Agent and History pages' queries: their keys and hooks, one place for both pages.
import type { ConversationSummary } from "./conversations";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import type { Attachment } from "./attachments";

export interface ModelEntry {
  id: string;
  display_name?: string | null;
  reasoning_levels?: string[] | null;
}

export interface AgentSettings {
  model?: string | null;
  models?: ModelEntry[] | null;
  permission_mode?: string | null;
  [key: string]: unknown;
}

export interface GameRecord {
  id: string;
  name: string;
}

export interface StoredMessage {
  id: string;
  role: "user" | "assistant" | "tool" | "system" | string;
  content?: string | null;
  reasoning?: string | null;
  attachments?: Attachment[] | null;
  origin?: unknown;
}

export interface ConversationDetail {
  conversation: ConversationSummary;
  messages: StoredMessage[];
}

export const conversationsKey = (archived: boolean) => ["conversations", archived] as const;
export const conversationKey = (id: string, boundary: number) => ["conversation", id, boundary] as const;
export const SETTINGS_KEY = ["settings"] as const;
export const GAMES_KEY = ["games"] as const;

export function useConversations(archived: boolean) {
  return useCommandQuery<ConversationSummary[]>([...conversationsKey(archived)], "list_conversations", { archived });
}

export function useConversationDetail(id: string | null, boundary: number) {
  return useCommandQuery<ConversationDetail>([...conversationKey(id ?? "", boundary)], "get_conversation", { id }, id !== null);
}

export function useAgentSettings() {
  return useCommandQuery<AgentSettings>([...SETTINGS_KEY], "get_settings");
}

export function useGames() {
  return useCommandQuery<GameRecord[]>([...GAMES_KEY], "list_games");
}

export function modelName(model: ModelEntry | undefined): string | undefined {
  if (!model) return undefined;
  const name = model.display_name?.trim();
  return name ? name : model.id;
}
