// Rolling back a version replacement: what undoing the replacing transaction does to each file,
// confirmed only while the install record still names that transaction.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import type { FilePlan } from "../../shared/records/plans";
import { ErrorPanel, MonoText, Spinner } from "../../shared/components/widgets";
import { backEndText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import { installsKey, useInstalls } from "./api";
import { undoRows } from "./rollback";
import { replacementOf, type InstallRecord } from "./rows";

export const RECORD_CHANGED_TEXT = "安装记录已变化，不能继续回滚此替换。";

function stillReplacement(records: readonly InstallRecord[] | undefined, recordId: string, transactionId: string): boolean {
  const current = records?.find((r) => r.id === recordId);
  return current !== undefined && replacementOf(current)?.transactionId === transactionId;
}

export function RollbackDialog({
  gameId,
  record,
  plan,
  writable,
  onClose,
}: {
  gameId: string;
  record: InstallRecord;
  plan: FilePlan;
  writable: boolean;
  onClose: () => void;
}) {
  const client = useQueryClient();
  const installs = useInstalls(gameId);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const matches = installs.data === undefined || stillReplacement(installs.data, record.id, plan.id);

  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    let fresh: InstallRecord[];
    try {
      fresh = await client.fetchQuery({
        queryKey: [...installsKey(gameId)],
        queryFn: () => invokeCommand<InstallRecord[]>("list_installs", { gameId }),
        staleTime: 0,
        retry: false,
      });
    } catch (failure) {
      setError(failure);
      setBusy(false);
      return;
    }
    try {
      if (!stillReplacement(fresh, record.id, plan.id)) throw new Error(translate(RECORD_CHANGED_TEXT));
      await invokeCommand("rollback_transaction", { transactionId: plan.id });
      onClose();
      notify(() => translate("版本替换已回滚"), "success");
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(false);
      void client.invalidateQueries();
    }
  };

  const version = record.version ? ` · ${record.version}` : "";
  return (
    <ModalFrame
      title={translate("回滚版本替换")}
      onClose={onClose}
      busy={busy ? translate("正在回滚…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-destructive" disabled={busy || !writable || !matches} onClick={() => void confirm()}>
            {busy ? <Spinner /> : null}
            {busy ? translate("正在回滚…") : translate("确认回滚")}
          </button>
        </>
      }
    >
      <p className="warning-text">{translate("将撤销 {name}{value2} 的版本替换，以下为要撤销的文件影响。", { name: record.name, value2: version })}</p>
      <p>{translate("原替换事务：{summary}", { summary: backEndText(plan.summary) })}</p>
      <table className="data-table plan-table">
        <thead>
          <tr>
            <th>{translate("撤销效果")}</th>
            <th>{translate("文件路径")}</th>
          </tr>
        </thead>
        <tbody>
          {undoRows(plan).map((row, index) => (
            <tr key={index}>
              <td className="nowrap">{row.effect}</td>
              <td>
                <MonoText>{displayPath(row.path)}</MonoText>
                {row.origin ? (
                  <div className="muted">
                    {translate("原位置")} <MonoText>{displayPath(row.origin)}</MonoText>
                  </div>
                ) : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="plan-id muted">{translate("事务 {id}", { id: plan.id })}</p>
      {!matches && !error ? <p className="field-error">{translate(RECORD_CHANGED_TEXT)}</p> : null}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
