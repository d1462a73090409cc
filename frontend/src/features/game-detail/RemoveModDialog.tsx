// Removing one row from the management list: installed mods go through the agent, plans and
// records are removed directly.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, Spinner } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { refreshAfterRemoval } from "./api";
import type { ModRow } from "./rows";

export function RemoveModDialog({
  gameId,
  row,
  writable,
  onAgentRemove,
  onClose,
}: {
  gameId: string;
  row: ModRow;
  writable: boolean;
  onAgentRemove: (row: ModRow) => Promise<void>;
  onClose: () => void;
}) {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const removal = row.removal!;
  const name = row.item.name;

  const confirm = async () => {
    if (busy) return;
    if (removal.kind === "installed") {
      setBusy(true);
      try {
        await onAgentRemove(row);
      } finally {
        setBusy(false);
      }
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await invokeCommand("remove_managed_mod", { gameId, target: { kind: removal.kind, id: removal.id } });
    } catch (failure) {
      setError(failure);
      setBusy(false);
      return;
    }
    refreshAfterRemoval(client, gameId);
    onClose();
    notify(() => translate(removal.kind === "plan" ? "安装计划已取消，记录已移除" : "已从管理列表删除"));
  };

  const text =
    removal.kind === "installed"
      ? translate(
          "Agent 会先检查「{name}」。若清单文件全部缺失，且无覆盖、共享或替换关系，只移除管理记录；若可安全卸载或回滚，成功后才移除记录。其他异常需先审核。",
          { name },
        )
      : removal.kind === "plan"
        ? translate("取消「{name}」的这次安装计划？同名的其他安装记录会保留。", { name })
        : translate("从此游戏的管理列表移除「{name}」？磁盘上的原包和事务历史会保留。", { name });
  const action = removal.kind === "installed" ? "使用 Agent 删除" : removal.kind === "plan" ? "确认取消计划" : "确认删除";

  return (
    <ModalFrame
      title={translate(removal.kind === "plan" ? "取消安装计划" : "从管理列表删除")}
      onClose={onClose}
      busy={busy ? translate("正在删除…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("返回")}
          </button>
          <button type="button" className="button button-destructive" disabled={busy || !writable} onClick={() => void confirm()}>
            {busy ? <Spinner /> : null}
            {translate(action)}
          </button>
        </>
      }
    >
      <p>{text}</p>
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
