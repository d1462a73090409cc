// One sentence per settled operation telling the user what really happened, checked against the
// install records read back after the turn.
import { backEndText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";
import { isRecord } from "../events";
import type { Operation } from "./registry";

export interface InstallRecord {
  gameId: string;
  id: string;
  status: string;
  metadata?: { transactionId?: unknown; libraryEntryId?: unknown } | null;
  downloadOrigin?: { artifactId?: unknown } | null;
}

const ACTIONS = { install: "安装", uninstall: "卸载" } as const;

function metadataOf(record: InstallRecord) {
  return isRecord(record.metadata) ? record.metadata : {};
}

function confirmed(op: Operation, records: readonly InstallRecord[]): boolean {
  const s = op.settlement!;
  const own = records.filter((r) => r.gameId === op.gameId);
  if (op.kind === "uninstall") {
    return own.some((r) => {
      if (r.id !== op.installId) return false;
      if (r.status !== (s.rollback ? "rolled_back" : "uninstalled")) return false;
      const txn = metadataOf(r).transactionId;
      return !s.rollback || txn === undefined || txn === null || txn === s.transactionId;
    });
  }
  if (s.installId === undefined || s.transactionId === undefined) return false;
  const matching = own.filter((r) => {
    if (r.status !== "installed" && r.status !== "enabled") return false;
    const meta = metadataOf(r);
    const origin = isRecord(r.downloadOrigin) ? r.downloadOrigin : {};
    const artifact = meta.libraryEntryId !== undefined && meta.libraryEntryId !== null ? meta.libraryEntryId : origin.artifactId;
    return artifact === op.artifactId && r.id === s.installId && meta.transactionId === s.transactionId;
  });
  return matching.length === 1;
}

// A detail is a text of this program or a back-end error's display text.
function detailText(detail: string | undefined): string {
  return detail === undefined ? "" : backEndText(detail);
}

function installNotice(op: Operation & { kind: "install" | "uninstall" }, records: readonly InstallRecord[]): string {
  const target = translate("「{name}」", { name: op.name });
  const action = translate(ACTIONS[op.kind]);
  const s = op.settlement!;
  switch (s.outcome) {
    case "committed":
      return confirmed(op, records)
        ? translate("{target}已{action}。", { target, action })
        : translate("未能确认{target}的{action}结果：管理列表状态与操作回执不符。", { target, action });
    case "rejected":
      return translate("已拒绝{action}{target}。", { action, target });
    case "cancelled":
      return translate("已取消{action}{target}。", { action, target });
    case "failed":
      return translate("{action}{target}失败。{value3}", { action, target, value3: s.detail ? ` ${detailText(s.detail)}` : "" });
    case "files_missing":
      return records.some((r) => r.gameId === op.gameId && r.id === op.installId)
        ? translate("{target}的安装文件已不在，管理记录已保留。", { target })
        : translate("{target}的安装文件已不在，但未能确认管理记录仍在列表中。", { target });
    default:
      return translate("Agent 已结束，未执行{target}的{action}。", { target, action });
  }
}

function removalNotice(op: Operation, records: readonly InstallRecord[]): string {
  const target = translate("「{name}」", { name: op.name });
  const record = records.find((r) => r.gameId === op.gameId && r.id === op.installId);
  const s = op.settlement!;
  if (s.outcome === "committed") {
    return record
      ? translate("未能确认{target}的删除结果：收到删除回执，但该记录仍在管理列表中。", { target })
      : translate("{target}已从管理列表删除。", { target });
  }
  const state = !record
    ? translate("管理列表中已无该记录，但没有有效删除回执，无法确认是否由本次任务删除。")
    : record.status === "uninstalled"
      ? translate("该记录当前为已卸载，仍在管理列表中。")
      : record.status === "rolled_back"
        ? translate("该记录当前为已回滚，仍在管理列表中。")
        : translate("该记录仍在管理列表中。");
  switch (s.outcome) {
    case "rejected":
      return translate("已拒绝删除{target}。{state}", { target, state });
    case "cancelled":
      return translate("已取消删除{target}。{state}", { target, state });
    case "failed":
      return translate("未能确认{target}的删除结果。{value2}{state}", { target, state, value2: s.detail ? ` ${detailText(s.detail)} ` : "" });
    case "files_missing":
      return translate("{target}的安装文件已不在，Agent 未执行删除。{state}", { target, state });
    default:
      return translate("Agent 已结束，未执行{target}的删除。{state}", { target, state });
  }
}

export function operationNotice(op: Operation, records: readonly InstallRecord[]): string {
  return op.kind === "remove" ? removalNotice(op, records) : installNotice(op as Operation & { kind: "install" | "uninstall" }, records);
}

export function readbackFailure(op: Operation, failureText: string): string {
  const state = op.kind === "remove" ? translate("管理列表") : translate("安装状态");
  return translate("无法读取「{name}」的最新{state}：{value3}。可重试读取。", { name: op.name, state, value3: failureText });
}
