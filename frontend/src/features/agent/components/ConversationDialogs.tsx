// The row menu's dialogs: rename and delete.
import { useState } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { ErrorPanel } from "../../../shared/components/widgets";
import { validConversationName } from "../conversations";
import { translate } from "../../../shared/i18n/translate";

export function RenameDialog({
  initial,
  busy,
  error,
  onSave,
  onClose,
}: {
  initial: string;
  busy: boolean;
  error: unknown;
  onSave: (name: string) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState(initial);
  const valid = validConversationName(name);
  return (
    <ModalFrame
      title={translate("重命名对话")}
      description={translate("输入 1–60 个字符的对话名称。")}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={onClose} disabled={busy}>
            {translate("取消")}
          </button>
          <button type="submit" form="rename-conversation" className="button button-primary" disabled={!valid || busy}>
            {busy ? translate("保存中…") : translate("保存")}
          </button>
        </>
      }
    >
      <form
        id="rename-conversation"
        onSubmit={(event) => {
          event.preventDefault();
          if (valid && !busy) onSave(name.trim());
        }}
      >
        <label className="field">
          <span>{translate("对话名称")}</span>
          <input value={name} autoFocus onChange={(event) => setName(event.target.value)} aria-invalid={!valid} />
        </label>
        <ErrorPanel error={error} />
      </form>
    </ModalFrame>
  );
}

export function DeleteDialog({
  title,
  busy,
  error,
  onDelete,
  onClose,
}: {
  title: string;
  busy: boolean;
  error: unknown;
  onDelete: () => void;
  onClose: () => void;
}) {
  return (
    <ModalFrame
      title={translate("删除对话")}
      description={translate("将永久删除「{title}」及其消息。已执行的游戏文件操作仍可在事务记录中查看。", { title })}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={onClose} disabled={busy}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-destructive" onClick={onDelete} disabled={busy}>
            {busy ? translate("删除中…") : translate("删除对话")}
          </button>
        </>
      }
    >
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
