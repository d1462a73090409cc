// The tags of one installed mod, chosen among the game's tags. A save goes on when the dialog is
// closed meanwhile, and tells its outcome as a notice then.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame, useStillOpen } from "../../shared/components/ModalFrame";
import { ErrorPanel, Spinner, withKoreanWords } from "../../shared/components/widgets";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { installsKey } from "./api";
import type { InstallRecord, ModTag } from "./rows";

export function ModTagsDialog({
  gameId,
  record,
  tags,
  writable,
  onManage,
  onClose,
}: {
  gameId: string;
  record: InstallRecord;
  tags: readonly ModTag[];
  writable: boolean;
  onManage: () => void;
  onClose: () => void;
}) {
  const client = useQueryClient();
  const [chosen, setChosen] = useState<ReadonlySet<string>>(() => new Set(record.tagIds ?? []));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const open = useStillOpen();

  const save = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const tagIds = tags.filter((t) => chosen.has(t.id)).map((t) => t.id);
      await invokeCommand("set_mod_tags", { gameId, installId: record.id, tagIds });
      void client.invalidateQueries({ queryKey: [...installsKey(gameId)] });
      if (open.current) onClose();
      else notify(() => translate("Mod 标签已保存"), "success");
    } catch (failure) {
      if (open.current) setError(failure);
      else notify(() => errorText(failure), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalFrame
      title={translate("编辑 Mod 标签")}
      description={record.name}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onManage}>
            {translate("管理标签")}
          </button>
          <button type="button" className="button button-primary" disabled={busy || !writable} onClick={() => void save()}>
            {busy ? <Spinner /> : null}
            {translate("保存标签")}
          </button>
        </>
      }
    >
      {tags.length === 0 ? (
        <p className="muted">{translate("这个游戏还没有标签，可在「管理标签」中创建。")}</p>
      ) : (
        <div className="tag-choices">
          {tags.map((tag) => (
            <label key={tag.id} className="checkbox">
              <input
                type="checkbox"
                checked={chosen.has(tag.id)}
                onChange={() =>
                  setChosen((current) => {
                    const next = new Set(current);
                    if (next.has(tag.id)) next.delete(tag.id);
                    else next.add(tag.id);
                    return next;
                  })
                }
              />
              <span className="mod-tag-dot" style={{ backgroundColor: tag.color }} aria-hidden />
              <span className="value-text">{withKoreanWords(tag.name)}</span>
            </label>
          ))}
        </div>
      )}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
