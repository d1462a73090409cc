// Installs, uninstalls and removals of mods, asked of the agent: each item is registered as a
// pending operation, the items go to one conversation as one mod request, and the operations are
// bound to the turn that carries them. The pending-operation registry follows them from there.
import type { QueryClient } from "@tanstack/react-query";
import {
  attachOperations,
  batchActionLabels,
  buildModRequest,
  conversationCategoryLabel,
  registerOperation,
  replayConversation,
  resolvePermissionMode,
  saveComposerPreferences,
  trackTurn,
  withdrawOperation,
  type ConversationSummary,
  type ModAction,
  type ModTarget as RequestTarget,
} from "../agent";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify, type Wording } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { libraryKey, type AgentSettings } from "./api";
import type { LibraryEntry } from "./rows";

export interface OperationItem {
  name: string;
  artifactId?: string;
  installId?: string;
  // The archive an install uses, as the page last read it.
  entry?: LibraryEntry;
}

export interface StartOutcome {
  // Items handed to a started turn.
  submitted: number;
  // Items whose target was already pending, or whose registration was refused.
  skipped: number;
  // One sentence per item that could not be started, worded when shown so that it follows a
  // switch of language.
  failures: Wording[];
  conversationId?: string;
}

// Conversations created by an attempt whose turn did not start, for the same work; kept for the
// life of one game's detail page.
export type ReuseMap = Map<string, string>;

export const NO_MODEL_TEXT = "请先在「设置 → 模型服务」中配置 Agent 模型。";
const TITLE_LIMIT = 80;

// `error` is a failure, or the source text of the program's own reason.
function failureText(name: string, error: unknown): Wording {
  return () => translate("{name}：无法启动 Agent：{error}", { name, error: typeof error === "string" ? translate(error) : errorText(error) });
}

const blank = (value: unknown) => typeof value !== "string" || value.trim() === "";

function cut(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") : text;
}

export async function startModOperations(
  client: QueryClient,
  gameId: string,
  kind: ModAction,
  items: readonly OperationItem[],
  batch: boolean,
  reuse: ReuseMap,
): Promise<StartOutcome> {
  const outcome: StartOutcome = { submitted: 0, skipped: 0, failures: [] };
  let registered: { id: string; item: OperationItem }[] = [];
  const own: string[] = [];
  for (const item of items) {
    const id = registerOperation({
      kind,
      gameId,
      name: item.name,
      ...(kind === "install" ? { artifactId: item.artifactId } : { installId: item.installId }),
    });
    if (id === undefined) outcome.skipped++;
    else {
      registered.push({ id, item });
      own.push(id);
    }
  }
  if (registered.length === 0) return outcome;
  const failAll = (error: unknown) => {
    for (const { item } of registered) outcome.failures.push(failureText(item.name, error));
    registered = [];
  };
  try {
    const settings = await invokeCommand<AgentSettings>("get_settings");
    const { permissionMode, preferences } = await resolvePermissionMode(shellStore.get().composerPermission, client);
    if (blank(settings?.model) || blank(settings?.base_url)) {
      failAll(NO_MODEL_TEXT);
      return outcome;
    }

    if (kind === "install") {
      const kept: typeof registered = [];
      for (const entry of registered) {
        const archive = entry.item.entry;
        if (archive && archive.gameId !== null && archive.gameId !== gameId) {
          outcome.failures.push(failureText(entry.item.name, "归档已绑定到其他游戏，请刷新 Mod 管理列表后重试。"));
          withdrawOperation(entry.id);
          continue;
        }
        if (archive && archive.gameId === null) {
          try {
            const bound = await invokeCommand<LibraryEntry>("bind_mod_library_entry", { gameId, artifactId: archive.artifactId });
            client.setQueryData<LibraryEntry[]>([...libraryKey(gameId)], (old) =>
              old?.map((e) => (e.artifactId === archive.artifactId ? { ...e, ...bound, gameId } : e)),
            );
            void client.invalidateQueries({ queryKey: ["mod-library"] });
          } catch (failure) {
            outcome.failures.push(failureText(entry.item.name, failure));
            withdrawOperation(entry.id);
            continue;
          }
        }
        kept.push(entry);
      }
      registered = kept;
      if (registered.length === 0) return outcome;
    }

    const targets: RequestTarget[] = registered.map(({ item }) =>
      kind === "install" ? { gameId, artifactId: item.artifactId! } : { gameId, installId: item.installId! },
    );
    const reuseKey = JSON.stringify([gameId, kind, batch, targets.map((t) => ("artifactId" in t ? t.artifactId : t.installId)).sort()]);
    let conversationId = reuse.get(reuseKey);
    if (conversationId === undefined) {
      const title = batch
        ? translate("{value1} {count} 个 Mod", { value1: translate(batchActionLabels()[kind]), count: registered.length })
        : cut(registered[0].item.name, TITLE_LIMIT);
      const created = await invokeCommand<ConversationSummary>("create_conversation", {
        gameId,
        category: kind,
        title: translate("{category}：{title}", { category: conversationCategoryLabel(kind), title }),
      });
      conversationId = created.id;
      reuse.set(reuseKey, conversationId);
      void client.invalidateQueries({ queryKey: ["conversations"] });
    }

    const { content, origin } = buildModRequest(kind, targets, batch);
    const turnId = await invokeCommand<string>("start_turn", {
      request: { conversationId, content, model: null, permissionMode, reasoningEffort: null },
      origin,
    });
    reuse.delete(reuseKey);
    outcome.conversationId = conversationId;
    outcome.submitted = registered.length;
    if (preferences && permissionMode !== preferences.permission_mode) {
      saveComposerPreferences({ ...preferences, permission_mode: permissionMode }, client);
    }

    if (kind === "remove" && !batch) {
      trackTurn(conversationId, turnId);
      shellStore.openConversation(conversationId, gameId);
    } else if (
      !attachOperations(
        registered.map((r) => r.id),
        conversationId,
        turnId,
      )
    ) {
      trackTurn(conversationId, turnId);
      notify(() => translate("任务已启动，请在最近对话中查看处理进度。"));
    }
    registered = [];
    replayConversation(conversationId).catch((failure: unknown) => notify(() => errorText(failure), "error"));
  } catch (failure) {
    failAll(failure);
  } finally {
    // Registrations that no turn took are withdrawn; attached ones are "running" and stay.
    for (const id of own) withdrawOperation(id);
  }
  return outcome;
}
