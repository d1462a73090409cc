import { useQueryClient } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { MonoText, Spinner, withKoreanWords } from "../../shared/components/widgets";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { formatBytes } from "../../shared/lib/format";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import { purgeTrash, TRASH_KEY, type TrashItem } from "./trash";

const LIST_PAGE = 10;

export function PurgeDialog({ items, all, onClose }: { items: TrashItem[]; all: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const [confirmed, setConfirmed] = useState(false);
  const [running, setRunning] = useState(false);
  const [page, setPage] = useState(0);
  const size = formatBytes(items.reduce((sum, item) => sum + item.size, 0));
  const pages = Math.max(1, Math.ceil(items.length / LIST_PAGE));
  const rollbackBound = items.some((item) => item.restore_requires_rollback);

  const purge = async () => {
    if (running || !confirmed) return;
    setRunning(true);
    const outcome = await purgeTrash(items.map((item) => item.id));
    // Whatever the outcome, the trash is read again and the dialog closes; a failed chunk is told
    // in the notice together with what the chunks before it freed.
    void client.invalidateQueries({ queryKey: TRASH_KEY });
    onClose();
    const done = () => translate("已永久删除 {length} 项，释放 {value2}", { length: outcome.purged, value2: formatBytes(outcome.freed) });
    const failure = outcome.error;
    if (failure) notify(() => `${errorText(failure)} ${done()}`, "error");
    else notify(done, "success");
  };

  return (
    <ModalFrame
      title={all ? translate("清空回收站") : translate("永久删除回收站文件")}
      onClose={onClose}
      busy={running ? translate("正在删除…") : null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={running} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-destructive" disabled={running || !confirmed || items.length === 0} onClick={() => void purge()}>
            {running ? <Spinner /> : null}
            {all ? translate("确认清空") : translate("永久删除")}
          </button>
        </>
      }
    >
      <div role="note" className="warning-box">
        <AlertTriangle aria-hidden />
        <div>
          <p>
            {all
              ? translate("将永久删除回收站内全部 {length} 项（{size}）。此操作不可撤销。", { length: items.length, size })
              : translate("将永久删除所选的 {length} 项（{size}）。此操作不可撤销。", { length: items.length, size })}
          </p>
          {all ? <p>{translate("包括所有游戏和所有分页中的文件，不受当前筛选或勾选范围限制。")}</p> : null}
          {rollbackBound ? <p>{translate("删除被替换的 Mod 文件后，相关替换事务也将无法回滚。")}</p> : null}
        </div>
      </div>
      <ul className="purge-list">
        {items.slice(page * LIST_PAGE, (page + 1) * LIST_PAGE).map((item) => (
          <li key={item.id}>
            <span>{item.label ? withKoreanWords(item.label) : <MonoText>{displayPath(item.original_path)}</MonoText>}</span>
            <span className="nowrap">{formatBytes(item.size)}</span>
          </li>
        ))}
      </ul>
      {pages > 1 ? (
        <div className="pager">
          <button type="button" className="button button-ghost" disabled={page === 0} onClick={() => setPage(page - 1)}>
            {translate("上一页")}
          </button>
          <span>{`${page + 1} / ${pages}`}</span>
          <button type="button" className="button button-ghost" disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
            {translate("下一页")}
          </button>
        </div>
      ) : null}
      <label className="checkbox">
        <input type="checkbox" checked={confirmed} disabled={running} onChange={(e) => setConfirmed(e.target.checked)} />
        <span>{translate("我确认永久删除以上文件，且无法再从回收站恢复。")}</span>
      </label>
    </ModalFrame>
  );
}
