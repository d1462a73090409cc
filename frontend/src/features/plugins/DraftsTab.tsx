// Adapter drafts: validate, publish or delete each; an empty list offers a new one.
import { useQueryClient } from "@tanstack/react-query";
import { FilePlus2, FileText } from "lucide-react";
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { EmptyState, ErrorPanel, LoadingStatus, MonoText, Spinner } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { formatDateTime } from "../../shared/lib/format";
import { invokeCommand } from "../../shared/lib/invoke";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import { DRAFTS_KEY, type PluginDraft } from "./api";
import { TRASH_KEY } from "../trash";

interface DraftsTabProps {
  drafts: PluginDraft[] | undefined;
  loading: boolean;
  writable: boolean;
  busy: boolean;
  onValidate: (draft: PluginDraft) => void;
  onPublish: (draftId: string) => void;
  onNewDraft: () => void;
}

function DeleteDraftDialog({ draft, onClose }: { draft: PluginDraft; onClose: () => void }) {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const remove = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await invokeCommand("delete_plugin_draft", { draftId: draft.id });
      client.setQueryData<PluginDraft[]>(DRAFTS_KEY, (old) => old?.filter((d) => d.id !== draft.id));
      notify(() => translate("草稿已移入回收站"), "success");
      void client.invalidateQueries({ queryKey: TRASH_KEY });
      void client.invalidateQueries({ queryKey: DRAFTS_KEY });
      onClose();
    } catch (failure) {
      setError(failure);
      setBusy(false);
    }
  };
  return (
    <ModalFrame
      title={translate("删除草稿？")}
      description={translate("将「{slug}」的这份草稿移入回收站，可在回收站恢复。其他草稿、已安装的适配包和发布记录会保留。", { slug: draft.slug })}
      onClose={onClose}
      busy={busy ? translate("正在删除…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-destructive" disabled={busy} onClick={() => void remove()}>
            {busy ? <Spinner /> : null}
            {translate("删除草稿")}
          </button>
        </>
      }
    >
      <p>{translate("创建于 {value1}", { value1: formatDateTime(draft.createdAt) })}</p>
      <MonoText>{displayPath(draft.path)}</MonoText>
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}

export function DraftsTab({ drafts, loading, writable, busy, onValidate, onPublish, onNewDraft }: DraftsTabProps) {
  const [deleting, setDeleting] = useState<PluginDraft | null>(null);
  const list = drafts ?? [];
  if (loading) return <LoadingStatus text={translate("正在读取草稿…")} />;
  if (list.length === 0)
    return (
      <EmptyState
        icon={<FileText aria-hidden />}
        title={translate("暂无草稿")}
        action={
          <button type="button" className="button button-outline" disabled={!writable || busy} onClick={onNewDraft}>
            <FilePlus2 aria-hidden />
            {translate("新建草稿")}
          </button>
        }
      />
    );
  return (
    <>
      <table className="data-table">
        <thead>
          <tr>
            <th>{translate("草稿")}</th>
            <th>{translate("创建时间")}</th>
            <th>{translate("更新时间")}</th>
            <th>{translate("事务")}</th>
            <th>{translate("操作")}</th>
          </tr>
        </thead>
        <tbody>
          {list.map((draft) => (
            <tr key={draft.id} aria-label={draft.slug}>
              <td className="cell-long">
                <MonoText>{draft.slug}</MonoText>
                <MonoText className="muted">{displayPath(draft.path)}</MonoText>
              </td>
              <td className="nowrap">{formatDateTime(draft.createdAt)}</td>
              <td className="nowrap">{draft.updatedAt ? formatDateTime(draft.updatedAt) : "—"}</td>
              <td>
                <MonoText className="identifier">{draft.writeTransactionId}</MonoText>
              </td>
              <td>
                <div className="button-row">
                  <button type="button" className="button button-outline" disabled={busy} onClick={() => onValidate(draft)}>
                    {translate("验证")}
                  </button>
                  <button type="button" className="button button-outline" disabled={!writable || busy} onClick={() => onPublish(draft.id)}>
                    {translate("发布插件")}
                  </button>
                  <button type="button" className="button button-ghost" disabled={!writable || busy} onClick={() => setDeleting(draft)}>
                    {translate("删除")}
                  </button>
                </div>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {deleting ? <DeleteDraftDialog draft={deleting} onClose={() => setDeleting(null)} /> : null}
    </>
  );
}
