// The question before a batch removal: what will be removed, how, and what is skipped.
import { ModalFrame } from "../../shared/components/ModalFrame";
import { Value } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import type { ModRow } from "./rows";

export function BatchRemoveDialog({
  rows,
  skipped,
  onConfirm,
  onClose,
}: {
  rows: readonly ModRow[];
  skipped: number;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <ModalFrame
      title={translate("批量删除 Mod")}
      description={translate("将从此游戏的管理列表删除 {length} 项。", { length: rows.length })}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={onClose}>
            {translate("返回")}
          </button>
          <button type="button" className="button button-destructive" onClick={onConfirm}>
            {translate("批量删除")}
          </button>
        </>
      }
    >
      <p>
        {translate(
          "已安装的 Mod 会先由 Agent 核对，安全卸载或回滚后才移除记录；文件已全部缺失时按核对结果处理。未执行的安装计划将取消，原始归档和事务历史会保留。",
        )}
      </p>
      <ul className="batch-remove-list">
        {rows.map((row) => (
          <li key={row.key}>
            <Value text={row.item.name} />
            {row.item.version ? ` · ${row.item.version}` : ""}
          </li>
        ))}
      </ul>
      {skipped > 0 ? <p className="muted">{translate("另有 {skipped} 项不适用，将跳过。", { skipped })}</p> : null}
    </ModalFrame>
  );
}
