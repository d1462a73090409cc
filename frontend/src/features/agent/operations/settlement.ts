// What an operation's finished turn really did, read from the turn's events. Results that name
// another game, install, artifact or transaction never count as success.
import { isRecord, isText, nonEmptyText, payloadOf, type AgentEvent } from "../events";
import type { Operation, Settlement } from "./registry";

export const RETRIED_DETAIL = "原任务已被重试或编辑；请核对当前状态。";
export const INTERRUPTED_DETAIL = "任务已中断。";
export const NO_REMOVAL_RECEIPT = "Agent 未返回有效的删除回执。";
export const REMOVAL_TARGET_MISMATCH = "Agent 返回的删除目标与请求不符。";
export const NOT_COMMITTED = "Agent 未返回已提交的操作结果。";
export const TARGET_MISMATCH = "Agent 返回的操作目标与请求不符。";

export interface RelevantCall {
  tool: string;
  mutating: boolean;
  transactionId?: string;
}

// Whether a tool call works on the operation's target, judged by its arguments.
export function relevantCall(op: Operation, tool: unknown, args: unknown): RelevantCall | undefined {
  if (!isRecord(args)) return undefined;
  if (op.kind === "install") {
    if (tool === "install_library_mod") {
      const request = args.request;
      if (!isRecord(request) || request.gameId !== op.gameId) return undefined;
      const artifact = request.artifactId !== undefined ? request.artifactId : request.libraryEntryId;
      return artifact === op.artifactId ? { tool, mutating: true } : undefined;
    }
    if (tool === "match_mod_install") {
      return args.game_id === op.gameId && args.artifact_id === op.artifactId ? { tool, mutating: false } : undefined;
    }
    return undefined;
  }
  const sameRecord = args.game_id === op.gameId && args.install_id === op.installId;
  if (!sameRecord) return undefined;
  if (tool === "forget_uninstalled_mod") return op.kind === "remove" ? { tool, mutating: true } : undefined;
  if (tool === "uninstall_mod") return { tool, mutating: true };
  if (tool === "inspect_install") return { tool, mutating: false };
  if (tool === "rollback_transaction") {
    return nonEmptyText(args.transaction_id) ? { tool, mutating: true, transactionId: args.transaction_id } : undefined;
  }
  return undefined;
}

interface Commit {
  installId?: string;
  transactionId?: string;
  rollback: boolean;
}

// Tool call ids of the turn's relevant calls, the last start of each id deciding.
export function relevantCalls(op: Operation, events: readonly AgentEvent[]): Map<string, RelevantCall> {
  const calls = new Map<string, RelevantCall>();
  for (const e of events) {
    if (e.kind !== "tool-start") continue;
    const p = payloadOf(e);
    if (!isText(p.toolCallId)) continue;
    const call = relevantCall(op, p.name, p.arguments);
    if (call) calls.set(p.toolCallId, call);
    else calls.delete(p.toolCallId);
  }
  return calls;
}

export function settleOperation(op: Operation, events: readonly AgentEvent[], done: AgentEvent | undefined): Settlement {
  const calls = new Map<string, RelevantCall>();
  const approvals = new Set<string>();
  let commit: Commit | undefined;
  let rejected = false;
  let cancelled = false;
  let failure: { detail?: string } | undefined;
  let lastError: string | undefined;
  let missingFiles = false;
  const removal = op.kind === "remove";

  for (const e of events) {
    const p = payloadOf(e);
    if (e.kind === "tool-start") {
      if (!isText(p.toolCallId)) continue;
      const call = relevantCall(op, p.name, p.arguments);
      if (call) calls.set(p.toolCallId, call);
      else calls.delete(p.toolCallId);
    } else if (e.kind === "approval-request") {
      const call = isText(p.toolCallId) ? calls.get(p.toolCallId) : undefined;
      if (call?.mutating && isText(p.approvalId)) approvals.add(p.approvalId);
    } else if (e.kind === "approval-resolved") {
      if (!isText(p.approvalId) || !approvals.has(p.approvalId)) continue;
      if (p.status === "rejected") rejected = true;
      else if (p.status === "cancelled") cancelled = true;
    } else if (e.kind === "error") {
      lastError = nonEmptyText(p.message) ? p.message : undefined;
    } else if (e.kind === "tool-result") {
      const call = isText(p.toolCallId) ? calls.get(p.toolCallId) : undefined;
      if (!call) continue;
      if (p.name !== undefined && p.name !== null && p.name !== call.tool) continue;
      const result = isRecord(p.result) ? p.result : {};
      if (call.tool === "inspect_install") {
        const reconciliation = isRecord(result.reconciliation) ? result.reconciliation : {};
        missingFiles =
          p.status === "done" &&
          result.gameId === op.gameId &&
          result.installId === op.installId &&
          reconciliation.recommendedAction === "forget_missing_files";
      }
      if (p.status === "denied" || p.status === "rejected") rejected = true;
      else if (p.status === "cancelled") cancelled = true;
      else if (p.status === "error") {
        const detail = isText(result.error) ? result.error : isText(p.error) ? p.error : undefined;
        failure = { detail };
      } else if (p.status === "done" && call.mutating) {
        if (removal) {
          if (call.tool !== "forget_uninstalled_mod") continue;
          if (p.name !== "forget_uninstalled_mod" || result.status !== "removed") failure = { detail: NO_REMOVAL_RECEIPT };
          else if (result.gameId !== op.gameId || result.installId !== op.installId) failure = { detail: REMOVAL_TARGET_MISMATCH };
          else commit = { rollback: false };
        } else {
          const rollback = call.tool === "rollback_transaction";
          const expected = rollback ? "rolled_back" : "committed";
          const other = (field: unknown, own: unknown) => field !== undefined && field !== own;
          if (result.status !== expected) failure = { detail: NOT_COMMITTED };
          else if (
            other(result.gameId, op.gameId) ||
            (op.kind === "uninstall" ? result.artifactId !== undefined : other(result.artifactId, op.artifactId)) ||
            (op.kind === "uninstall" && other(result.installId, op.installId)) ||
            (call.transactionId !== undefined && other(result.transactionId, call.transactionId))
          ) {
            failure = { detail: TARGET_MISMATCH };
          } else {
            commit = {
              installId: nonEmptyText(result.installId) ? result.installId : undefined,
              transactionId: call.transactionId ?? (isText(result.transactionId) ? result.transactionId : undefined),
              rollback,
            };
          }
        }
      }
    }
  }

  const doneP = payloadOf(done);
  if (commit) {
    const settled: Settlement = { outcome: "committed", rollback: commit.rollback };
    if (commit.installId !== undefined) settled.installId = commit.installId;
    if (commit.transactionId !== undefined) settled.transactionId = commit.transactionId;
    return settled;
  }
  if (rejected) return { outcome: "rejected" };
  if (doneP.status === "interrupted") {
    return { outcome: "failed", detail: nonEmptyText(doneP.reason) ? doneP.reason : INTERRUPTED_DETAIL };
  }
  if (doneP.status === "cancelled") return { outcome: "cancelled" };
  if (cancelled && !failure?.detail) return { outcome: "cancelled" };
  if (failure) return failure.detail !== undefined ? { outcome: "failed", detail: failure.detail } : { outcome: "failed" };
  if (doneP.status === "error" || lastError !== undefined) {
    return lastError !== undefined ? { outcome: "failed", detail: lastError } : { outcome: "failed" };
  }
  const anyMutating = Array.from(calls.values()).some((c) => c.mutating);
  if (removal && Array.from(calls.values()).some((c) => c.tool === "forget_uninstalled_mod")) {
    return { outcome: "failed", detail: NO_REMOVAL_RECEIPT };
  }
  if (missingFiles && !anyMutating) return { outcome: "files_missing" };
  return { outcome: "no_action" };
}
