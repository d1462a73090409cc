// One tool call of a turn as a collapsible step line with its status.
import { Wrench } from "lucide-react";
import { displayToolArguments, displayToolResult } from "../display";
import { isText, payloadOf } from "../events";
import type { ToolCallEntry } from "../selectors";
import { withPathBreaks } from "../../../shared/components/widgets";
import { displayedErrorText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";

export type ToolCallStatus = "rejected" | "cancelled" | "failed" | "done" | "interrupted" | "ended" | "approved" | "running";

const LABELS: Record<ToolCallStatus, string> = {
  rejected: "已拒绝",
  cancelled: "已取消",
  failed: "执行失败",
  done: "已执行",
  interrupted: "已中断",
  ended: "已结束",
  approved: "已批准，正在执行",
  running: "正在执行",
};

export function toolCallStatus(entry: ToolCallEntry): ToolCallStatus {
  const resolution = entry.resolution ? payloadOf(entry.resolution).status : undefined;
  const result = entry.result ? payloadOf(entry.result).status : undefined;
  const ended = entry.completion ? payloadOf(entry.completion).status : undefined;
  if (resolution === "rejected" || result === "denied" || result === "rejected") return "rejected";
  if (resolution === "cancelled" || result === "cancelled" || (!entry.result && ended === "cancelled")) return "cancelled";
  if (result === "error") return "failed";
  if (entry.result) return "done";
  if (entry.completion) return ended === "interrupted" ? "interrupted" : "ended";
  if (resolution === "approved") return "approved";
  return "running";
}

export function toolCallName(entry: ToolCallEntry): string {
  const start = entry.event.kind === "tool-start" ? payloadOf(entry.event).name : undefined;
  if (isText(start) && start !== "") return start;
  const title = entry.request ? payloadOf(entry.request).title : undefined;
  return isText(title) ? title : "";
}

// The back end's error of a failed call, as its display text.
function failureOf(payload: Record<string, unknown>): string | undefined {
  if (isText(payload.error)) return payload.error;
  const result = payload.result;
  if (typeof result === "object" && result !== null && isText((result as Record<string, unknown>).error)) {
    return (result as Record<string, unknown>).error as string;
  }
  return undefined;
}

export function ToolCallLine({ entry }: { entry: ToolCallEntry }) {
  const status = toolCallStatus(entry);
  const name = toolCallName(entry);
  const args = entry.event.kind === "tool-start" ? payloadOf(entry.event).arguments : entry.request ? payloadOf(entry.request).preview : undefined;
  const shown: Record<string, unknown> = { arguments: displayToolArguments(name, args) };
  if (entry.result) {
    const p = payloadOf(entry.result);
    shown.result = displayToolResult(name, p.result !== undefined ? p.result : p.error);
  }
  const failure = status === "failed" && entry.result ? failureOf(payloadOf(entry.result)) : undefined;
  const tone = status === "failed" || status === "rejected" ? "danger" : status === "done" ? "success" : "neutral";
  return (
    <details className={`tool-call tool-call-${status}`} open={status === "failed" ? true : undefined} data-status={status}>
      <summary>
        <Wrench aria-hidden />
        <span className="tool-call-name mono">{name}</span>
        <span className={`badge badge-${tone}`}>{translate(LABELS[status])}</span>
      </summary>
      {failure ? <p className="tool-call-error">{displayedErrorText(failure)}</p> : null}
      {/* What the tool was given and answered, as the model met it: data, left as it is. */}
      <pre className="mono tool-call-json" translate="no">
        {withPathBreaks(JSON.stringify(shown, null, 2), "layout")}
      </pre>
    </details>
  );
}
