// Conversation rows as the lists show them: their titles, their categories and the grouping of
// the sidebar. Shared by the Agent and History pages and the game pages.
import { translate } from "../../shared/i18n/translate";
import type { ConversationRow } from "./selectors";

export type ConversationCategory = "install" | "uninstall" | "remove" | "adapter";
export type PermissionModeValue = "request_approval" | "auto_approve" | "full_trust";

export interface ConversationSummary extends ConversationRow {
  id: string;
  title: string;
  game_id: string | null;
  task_summary?: string | null;
  archived: boolean;
  pinned: boolean;
  message_count: number;
  created_at?: string;
  updated_at?: string;
  category?: ConversationCategory | null;
  workspace_game_ids?: string[] | null;
  auto_title_pending?: boolean;
  permission_mode?: string | null;
}

// The source texts of the categories; shown through `conversationCategoryLabel`. The game pages
// title their conversations "{category}：{title}" with these labels.
export const conversationCategoryLabels: Readonly<Record<ConversationCategory, string>> = {
  install: "安装 Mod",
  uninstall: "卸载 Mod",
  remove: "删除 Mod",
  adapter: "适配包",
};

export function conversationCategoryLabel(category: ConversationCategory): string {
  return translate(conversationCategoryLabels[category]);
}

export function isCategory(value: unknown): value is ConversationCategory {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(conversationCategoryLabels, value);
}

export function conversationTitle(row: Pick<ConversationSummary, "title" | "auto_title_pending"> | null | undefined): string {
  if (!row) return translate("未命名对话");
  if (row.auto_title_pending) return translate("新对话");
  return row.title ? row.title : translate("未命名对话");
}

// Inside its category's group a row drops the category label that its title starts with, when
// something is left after it.
export function titleInGroup(row: ConversationSummary): string {
  const title = conversationTitle(row);
  if (row.pinned || !isCategory(row.category)) return title;
  for (const label of new Set([conversationCategoryLabel(row.category), conversationCategoryLabels[row.category]])) {
    for (const colon of ["：", ":"]) {
      const prefix = label + colon;
      if (title.startsWith(prefix)) {
        const rest = title.slice(prefix.length).trim();
        if (rest !== "") return rest;
      }
    }
  }
  return title;
}

export type SidebarItem = { type: "row"; row: ConversationSummary } | { type: "group"; category: ConversationCategory; rows: ConversationSummary[] };

export interface ConversationGroups {
  pinned: ConversationSummary[];
  recent: SidebarItem[];
  recentCount: number;
}

// Pinned rows first as they come; the others keep their order, except that the rows of one
// category gather into one group standing where the category's first row stood.
export function groupConversations(rows: readonly ConversationSummary[]): ConversationGroups {
  const pinned = rows.filter((r) => r.pinned);
  const recent: SidebarItem[] = [];
  const groups = new Map<ConversationCategory, ConversationSummary[]>();
  let recentCount = 0;
  for (const row of rows) {
    if (row.pinned) continue;
    recentCount++;
    if (isCategory(row.category)) {
      const existing = groups.get(row.category);
      if (existing) existing.push(row);
      else {
        const group: ConversationSummary[] = [row];
        groups.set(row.category, group);
        recent.push({ type: "group", category: row.category, rows: group });
      }
    } else recent.push({ type: "row", row });
  }
  return { pinned, recent, recentCount };
}

// The games a conversation works on: its own list, else its game, else null for all games.
export function conversationWorkspace(row: ConversationSummary): string[] | null {
  if (Array.isArray(row.workspace_game_ids)) return row.workspace_game_ids;
  return row.game_id ? [row.game_id] : null;
}

export const RENAME_MAX = 60;

// A usable new name: 1 to 60 code points once trimmed.
export function validConversationName(name: string): boolean {
  const length = Array.from(name.trim()).length;
  return length >= 1 && length <= RENAME_MAX;
}
