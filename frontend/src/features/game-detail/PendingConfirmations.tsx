// What the agent's turns for this game's mod operations are waiting for: their open approvals and
// questionnaires, one section per turn, and the operations whose result could not be read back.
import { RefreshCw } from "lucide-react";
import { useMemo, useState } from "react";
import {
  answerQuestionnaire,
  ApprovalCard,
  batchActionLabels,
  collectToolCalls,
  isQuestionnaireRequest,
  pendingApprovalOf,
  QuestionnaireForm,
  readQuestionnaire,
  useAgentEvents,
  useOperations,
  verifyAgain,
  type AgentEvent,
  type Operation,
} from "../agent";
import { ErrorPanel } from "../../shared/components/widgets";
import { wordingText } from "../../shared/stores/notices";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";

const EMPTY: readonly AgentEvent[] = [];

function TurnSection({ ops }: { ops: readonly Operation[] }) {
  const { conversationId, turnId } = ops[0];
  const marks = useAgentEvents((s) => s.milestones[conversationId!] ?? EMPTY);
  const [error, setError] = useState<unknown>(null);
  const approvals = useMemo(
    () =>
      collectToolCalls(marks)
        .filter((call) => call.event.turnId === turnId)
        .map(pendingApprovalOf)
        .filter((request): request is AgentEvent => request !== undefined),
    [marks, turnId],
  );
  const questionnaire = useMemo(
    () =>
      marks
        .filter((e) => e.turnId === turnId && isQuestionnaireRequest(e))
        .map((request) => readQuestionnaire(request, marks, false))
        .find((q) => q.valid && q.outcome === undefined),
    [marks, turnId],
  );
  if (approvals.length === 0 && !questionnaire) return null;
  const name =
    ops.length === 1 ? ops[0].name : translate("{value1} {count} 个 Mod", { value1: translate(batchActionLabels()[ops[0].kind]), count: ops.length });
  const cancel = () => {
    setError(null);
    invokeCommand("cancel_turn", { conversationId, turnId }).catch((failure: unknown) => setError(failure));
  };
  return (
    <section id={ops[0].id} tabIndex={-1} className="card pending-confirmation" aria-label={translate("{name} · 需要你的确认", { name })}>
      <h3 className="card-title">{translate("{name} · 需要你的确认", { name })}</h3>
      {approvals.map((request) => (
        <ApprovalCard key={request.seq} request={request} />
      ))}
      {questionnaire ? (
        <QuestionnaireForm
          key={questionnaire.request.seq}
          questionnaire={questionnaire}
          onSubmit={(answers) => answerQuestionnaire(questionnaire, answers)}
          onCancel={cancel}
        />
      ) : null}
      <ErrorPanel error={error} />
    </section>
  );
}

export function PendingConfirmations({ gameId }: { gameId: string }) {
  const registry = useOperations();
  const groups = useMemo(() => {
    const byTurn = new Map<string, Operation[]>();
    for (const op of Object.values(registry)) {
      if (op.gameId !== gameId || op.status !== "running" || !op.conversationId || !op.turnId) continue;
      const key = `${op.conversationId}\u0000${op.turnId}`;
      byTurn.set(key, [...(byTurn.get(key) ?? []), op]);
    }
    return [...byTurn.entries()];
  }, [registry, gameId]);
  const failed = Object.values(registry).filter((op) => op.gameId === gameId && op.status === "readback_failed");
  return (
    <>
      {groups.map(([key, ops]) => (
        <TurnSection key={key} ops={ops} />
      ))}
      {failed.map((op) => (
        <div key={op.id} className="warning-box readback-failed" role="alert">
          <p>{op.error === undefined ? null : wordingText(op.error)}</p>
          <button type="button" className="button button-outline" onClick={() => verifyAgain(op.id)}>
            <RefreshCw aria-hidden />
            {translate("重新读取状态")}
          </button>
        </div>
      ))}
    </>
  );
}
