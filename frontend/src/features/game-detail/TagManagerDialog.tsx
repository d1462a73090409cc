// The game's tags: create, rename or recolour, and delete (which takes the tag off every mod).
// A tag's save or delete goes on when the dialog is closed meanwhile, and tells its outcome as a
// notice then.
import { useQueryClient } from "@tanstack/react-query";
import { Pencil, Trash2 } from "lucide-react";
import { useState } from "react";
import { ModalFrame, useStillOpen } from "../../shared/components/ModalFrame";
import { ErrorPanel, IconButton, Spinner, Value } from "../../shared/components/widgets";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { installsKey, tagsKey } from "./api";
import type { ModTag } from "./rows";

export const NEW_TAG_COLOR = "#719eff";
export const TAG_NAME_LIMIT = 48;

export function TagManagerDialog({
  gameId,
  tags,
  writable,
  onClose,
}: {
  gameId: string;
  tags: readonly ModTag[];
  writable: boolean;
  onClose: () => void;
}) {
  const client = useQueryClient();
  const [editing, setEditing] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [color, setColor] = useState(NEW_TAG_COLOR);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const open = useStillOpen();
  const trimmed = name.trim();

  const reset = () => {
    setEditing(null);
    setName("");
    setColor(NEW_TAG_COLOR);
  };

  // `done` is the notice for a closed dialog: an open one shows the outcome in its list.
  const act = async (work: () => Promise<void>, done: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await work();
      if (!open.current) notify(done, "success");
    } catch (failure) {
      if (open.current) setError(failure);
      else notify(() => errorText(failure), "error");
    } finally {
      setBusy(false);
    }
  };

  const save = () =>
    act(async () => {
      if (trimmed === "" || Array.from(trimmed).length > TAG_NAME_LIMIT) return;
      await invokeCommand("save_mod_tag", { gameId, id: editing, name: trimmed, color });
      void client.invalidateQueries({ queryKey: [...tagsKey(gameId)] });
      reset();
    }, translate("标签已保存"));

  const remove = (id: string) =>
    act(async () => {
      await invokeCommand("delete_mod_tag", { gameId, id });
      void client.invalidateQueries({ queryKey: [...tagsKey(gameId)] });
      void client.invalidateQueries({ queryKey: [...installsKey(gameId)] });
      setDeleting(null);
      if (editing === id) reset();
    }, translate("标签已删除"));

  return (
    <ModalFrame title={translate("管理标签")} onClose={onClose}>
      <form
        className="tag-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <label className="field">
          <span className="field-label">{translate("标签名称")}</span>
          <input className="input" required maxLength={TAG_NAME_LIMIT} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">{translate("标签颜色")}</span>
          <input className="input tag-color" type="color" value={color} onChange={(e) => setColor(e.target.value)} />
        </label>
        <div className="button-row">
          <button type="submit" className="button button-primary" disabled={busy || !writable || trimmed === ""}>
            {busy ? <Spinner /> : null}
            {editing === null ? translate("创建标签") : translate("保存修改")}
          </button>
          {editing !== null ? (
            <button type="button" className="button button-ghost" disabled={busy} onClick={reset}>
              {translate("取消编辑")}
            </button>
          ) : null}
        </div>
      </form>
      <ErrorPanel error={error} />
      <h3 className="card-title">{translate("已有标签")}</h3>
      <ul className="tag-list">
        {tags.map((tag) => (
          <li key={tag.id}>
            <span className="mod-tag-dot" style={{ backgroundColor: tag.color }} aria-hidden />
            <Value className="tag-list-name" text={tag.name} />
            {deleting === tag.id ? (
              <span className="tag-confirm">
                <span>{translate("从此游戏的所有 Mod 移除此标签？")}</span>
                <button type="button" className="button button-ghost" disabled={busy} onClick={() => setDeleting(null)}>
                  {translate("取消")}
                </button>
                <button type="button" className="button button-destructive" disabled={busy || !writable} onClick={() => void remove(tag.id)}>
                  {translate("删除")}
                </button>
              </span>
            ) : (
              <>
                <IconButton
                  label={translate("编辑 {name}", { name: tag.name })}
                  icon={<Pencil aria-hidden />}
                  disabled={busy}
                  onClick={() => {
                    setEditing(tag.id);
                    setName(tag.name);
                    setColor(tag.color);
                  }}
                />
                <IconButton
                  label={translate("删除 {name}", { name: tag.name })}
                  icon={<Trash2 aria-hidden />}
                  disabled={busy || !writable}
                  onClick={() => setDeleting(tag.id)}
                />
              </>
            )}
          </li>
        ))}
      </ul>
    </ModalFrame>
  );
}
