import { useQueryClient } from "@tanstack/react-query";
import { Check } from "lucide-react";
import { useCallback, useState } from "react";
import { translate } from "../i18n/translate";
import { invokeCommand } from "../lib/invoke";
import { notify } from "../stores/notices";
import { shellStore, useShell, type PlanReview } from "../stores/shellStore";
import { ModalFrame } from "./ModalFrame";
import { PlanPreview } from "./PlanPreview";
import { ErrorPanel, Spinner } from "./widgets";

function ReviewDialog({ review }: { review: PlanReview }) {
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const close = useCallback(() => shellStore.closePlan(), []);

  const approve = async () => {
    if (running) return;
    setRunning(true);
    setError(null);
    try {
      await invokeCommand("apply_plan", { planId: review.plan.id });
    } catch (failure) {
      setError(failure);
      setRunning(false);
      return;
    }
    void client.invalidateQueries();
    review.onApplied?.();
    shellStore.closePlan();
    notify(() => translate("文件事务已提交"), "success");
  };

  return (
    <ModalFrame
      title={translate("确认文件变更")}
      onClose={close}
      busy={running ? translate("正在执行") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={close} disabled={running}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" onClick={() => void approve()} disabled={running}>
            {running ? <Spinner /> : <Check aria-hidden />}
            {translate("批准并执行")}
          </button>
        </>
      }
    >
      <PlanPreview plan={review.plan} />
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}

// Shown over every view while a plan is under review; built afresh for each plan.
export function PlanReviewDialog() {
  const review = useShell((s) => s.planReview);
  if (!review) return null;
  return <ReviewDialog key={review.plan.id} review={review} />;
}
