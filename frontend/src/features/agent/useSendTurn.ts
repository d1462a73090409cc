// Sending a turn: a new message, a retry or an edit. One send at a time; the conversation is
// created by its first message; the choices sent become the stored composer preferences.
import { useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { resolvePermissionMode, saveComposerPreferences } from "./composerPreferences";
import type { ConversationSummary } from "./conversations";
import { replayConversation, trackTurn } from "./eventStore";
import { errorText } from "../../shared/i18n/errorText";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { conversationKey } from "./api";
import type { Attachment } from "./attachments";
import type { TurnChoices } from "./choices";

export interface SendRequest {
  content: string;
  attachments: Attachment[];
  restart?: { messageId: string; edit: boolean };
  origin?: { kind: string; [key: string]: unknown };
}

export interface SendContext {
  conversationId: string | null;
  running: boolean;
  archived: boolean;
  choices: TurnChoices;
  onPageError: (error: unknown) => void;
}

export function useSendTurn(context: SendContext) {
  const client = useQueryClient();
  const sendingRef = useRef(false);
  const [sending, setSending] = useState(false);

  // Resolves to true when the turn was accepted. A questionnaire answer's failure is thrown to its
  // form instead of being shown on the page.
  const send = async (request: SendRequest): Promise<boolean> => {
    const { conversationId, running, archived, choices } = context;
    if (sendingRef.current || running || archived) return false;
    if (request.restart && !conversationId) return false;
    if (!request.restart && request.content === "" && request.attachments.length === 0) return false;
    const answer = request.origin?.kind === "questionnaire_answer";
    sendingRef.current = true;
    setSending(true);
    const shownBefore = shellStore.get();
    const adapterBefore = shownBefore.adapterChat;
    let id = conversationId;
    try {
      const { permissionMode } = await resolvePermissionMode(shellStore.get().composerPermission, client);
      if (!id) {
        const draft = shownBefore.draftWorkspace;
        const created = await invokeCommand<ConversationSummary>("create_conversation", {
          title: "",
          gameId: draft && draft.length === 1 ? draft[0] : null,
          workspaceGameIds: draft,
          ...(adapterBefore ? { category: "adapter" } : {}),
        });
        id = created.id;
        client.setQueryData(conversationKey(id, 0), { conversation: created, messages: [] });
        client.setQueryData<ConversationSummary[]>(["conversations", false], (old) => (old ? [created, ...old.filter((r) => r.id !== created.id)] : old));
        const now = shellStore.get();
        if (now.conversationId === null && now.adapterChat === adapterBefore) shellStore.setConversation(id, true);
        // The new conversation is listed before its turn starts, so a failed start leaves it there.
        await client.invalidateQueries({ queryKey: ["conversations"] });
      }
      const turnRequest = {
        conversationId: id,
        content: request.content,
        ...(request.attachments.length > 0 || request.restart?.edit ? { attachments: request.attachments } : {}),
        permissionMode,
        model: choices.modelToSend,
        reasoningEffort: choices.reasoning,
      };
      if (request.restart) {
        await invokeCommand<string>("restart_turn", { request: turnRequest, messageId: request.restart.messageId, edit: request.restart.edit });
        trackTurn(id);
      } else {
        const turnId = await invokeCommand<string>("start_turn", { request: turnRequest, ...(request.origin ? { origin: request.origin } : {}) });
        trackTurn(id, turnId);
      }
      saveComposerPreferences({ model: choices.effectiveModelId ?? null, reasoning_effort: choices.reasoning, permission_mode: permissionMode }, client);
      const now = shellStore.get();
      if (now.view === "agent" && now.conversationId === id && now.adapterChat === adapterBefore && !answer) {
        shellStore.setEditDraft(null);
        if (!request.restart) {
          shellStore.setConversation(id);
          shellStore.setComposer({ text: "", attachments: [] });
        }
      }
      replayConversation(id, request.restart ? { afterPending: true } : {}).catch((failure: unknown) => notify(() => errorText(failure), "error"));
      void client.invalidateQueries({ queryKey: ["conversation", id] });
      void client.invalidateQueries({ queryKey: ["conversations"] });
      return true;
    } catch (failure) {
      if (answer) throw failure;
      const now = shellStore.get();
      if (now.view === "agent" && now.conversationId === id) context.onPageError(failure);
      else notify(() => errorText(failure), "error");
      return false;
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  return { send, sending };
}
