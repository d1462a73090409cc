// The header's way to an approval that waits in a conversation the user is not looking at.
import { ShieldAlert } from "lucide-react";
import { useMemo } from "react";
import type { AgentEvent } from "../events";
import type { EventsByConversation } from "../eventStore";
import { useAgentEvents } from "../eventStore";
import { operationJump, revealOperation } from "../operations/jump";
import { findRequestOperation } from "../operations/registry";
import { collectToolCalls, pendingApprovalOf } from "../selectors";
import { translate } from "../../../shared/i18n/translate";
import { isDesktop } from "../../../shared/lib/ipc";
import { shellStore, useShell } from "../../../shared/stores/shellStore";

// The first open approval, in the store's order of conversations, outside the shown one.
// Questionnaires are answered in their conversation and are left out.
export function firstPendingApproval(milestones: EventsByConversation, shownConversationId: string | null): AgentEvent | undefined {
  for (const [conversationId, marks] of Object.entries(milestones)) {
    if (conversationId === shownConversationId) continue;
    for (const call of collectToolCalls(marks)) {
      const request = pendingApprovalOf(call);
      if (request) return request;
    }
  }
  return undefined;
}

export function openPendingApproval(request: AgentEvent) {
  const op = findRequestOperation(request.conversationId, request.turnId);
  if (op) {
    const element = document.getElementById(op.id);
    if (element) {
      operationJump.settle(op.id);
      revealOperation(element);
      return;
    }
    // Its row may lie out of the mods table's drawn window, or the game's page may show another
    // tab or not be open: the game's page shows it once it has opened its mods tab and its rows.
    operationJump.ask(op.id, op.gameId);
    shellStore.selectGame(op.gameId);
    return;
  }
  shellStore.openConversation(request.conversationId);
}

export function PendingApprovalButton() {
  const shown = useShell((s) => (s.view === "agent" ? s.conversationId : null));
  const milestones = useAgentEvents((s) => s.milestones);
  const request = useMemo(() => firstPendingApproval(milestones, shown), [milestones, shown]);
  if (!isDesktop() || !request) return null;
  return (
    <button type="button" className="button button-outline header-pending" onClick={() => openPendingApproval(request)}>
      <ShieldAlert aria-hidden />
      {translate("查看待授权操作")}
    </button>
  );
}
