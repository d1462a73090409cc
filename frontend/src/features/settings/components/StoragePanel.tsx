// The storage directory panel: the current data root and a move to a chosen folder. The back end
// records the move and restarts the program, which carries it out at the next start; the panel
// stays busy until the window goes.
import { FolderOpen } from "lucide-react";
import { displayedErrorText } from "../../../shared/i18n/errorText";
import { useEffect, useState, type ReactNode } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { ErrorPanel, MonoText, Spinner } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import { useBootstrap } from "../../../shared/lib/bootstrap";
import { openDialog } from "../../../shared/lib/dialog";
import { invokeCommand } from "../../../shared/lib/invoke";
import { isDesktop } from "../../../shared/lib/ipc";
import { displayPath, joinPath } from "../../../shared/lib/paths";

export const STORAGE_FOLDER_NAME = "Velmora";

export function StoragePanel({
  onBusyChange,
  onMigrationRequest,
  renderExtraActions,
}: {
  onBusyChange?: (busy: boolean) => void;
  onMigrationRequest?: (dataRoot: string | null) => void;
  renderExtraActions?: (disabled: boolean) => ReactNode;
}) {
  const bootstrap = useBootstrap();
  const dataRoot = bootstrap.data?.dataRoot ?? null;
  const previousError = bootstrap.data?.storageMigrationError ?? null;
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => onBusyChange?.(busy), [busy, onBusyChange]);
  const disabled = !isDesktop() || !dataRoot || busy;

  const choose = async () => {
    setError(null);
    try {
      const folder = await openDialog({ directory: true, title: translate("选择存储位置") });
      if (typeof folder === "string") setChosen(folder);
    } catch (failure) {
      setError(failure);
    }
  };

  const migrate = async () => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    onMigrationRequest?.(dataRoot);
    try {
      await invokeCommand("migrate_storage", { parent: chosen });
      // The program restarts now; the panel stays busy until then.
    } catch (failure) {
      setError(failure);
      setBusy(false);
      onMigrationRequest?.(null);
    }
  };

  return (
    <div className="form-stack storage-panel">
      <div className="field">
        <span className="field-label">{translate("当前存储目录")}</span>
        {dataRoot ? <MonoText>{displayPath(dataRoot)}</MonoText> : <span className="field-help">{translate("未连接桌面服务")}</span>}
      </div>
      {previousError ? (
        <p role="alert" className="field-error">
          {translate("迁移失败，仍在使用原目录。{previousError}", { previousError: displayedErrorText(previousError) })}
        </p>
      ) : null}
      {chosen === null ? <ErrorPanel error={error} /> : null}
      <div className="button-row">
        <button type="button" className="button button-outline" disabled={disabled} onClick={() => void choose()}>
          <FolderOpen aria-hidden />
          {translate("更改存储目录")}
        </button>
        {renderExtraActions?.(disabled)}
      </div>
      {chosen !== null ? (
        <ModalFrame
          title={translate("迁移存储目录")}
          description={translate("应用将重启并把管理器数据复制到下方的新目录。原目录会保留为备份。")}
          onClose={() => setChosen(null)}
          busy={busy ? translate("正在重启…") : null}
          failed={error !== null}
          footer={
            <>
              <button type="button" className="button button-outline" disabled={busy} onClick={() => setChosen(null)}>
                {translate("取消")}
              </button>
              <button type="button" className="button button-primary" disabled={busy} onClick={() => void migrate()}>
                {busy ? <Spinner /> : null}
                {busy ? translate("正在重启…") : translate("迁移并重启")}
              </button>
            </>
          }
        >
          <MonoText className="storage-target">{displayPath(joinPath(chosen, STORAGE_FOLDER_NAME))}</MonoText>
          <ErrorPanel error={error} />
        </ModalFrame>
      ) : null}
    </div>
  );
}
