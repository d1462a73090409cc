import { useQueryClient } from "@tanstack/react-query";
import { FolderOpen, X } from "lucide-react";
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, Spinner } from "../../shared/components/widgets";
import type { GameRecord } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { isWindowsSystem, openDialog } from "../../shared/lib/dialog";
import { invokeCommand } from "../../shared/lib/invoke";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import { storeGame } from "./api";

export function EditGameDialog({ game, onClose }: { game: GameRecord; onClose: () => void }) {
  const client = useQueryClient();
  const writable = useWritable();
  const [name, setName] = useState(game.name);
  const [launchPath, setLaunchPath] = useState(game.metadata?.launchPath ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const choose = async () => {
    setError(null);
    try {
      const chosen = await openDialog({
        title: translate("选择游戏启动程序"),
        defaultPath: game.rootPath,
        // Off Windows a game's program is any executable file, whatever its name.
        ...(isWindowsSystem() ? { filters: [{ name: translate("可执行文件"), extensions: ["exe"] }] } : {}),
      });
      if (typeof chosen === "string") setLaunchPath(chosen);
    } catch (failure) {
      setError(failure);
    }
  };

  const save = async () => {
    if (busy || !name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const updated = await invokeCommand<GameRecord>("update_game", {
        id: game.id,
        name: name.trim(),
        launchPath: launchPath.trim() ? launchPath : null,
      });
      storeGame(client, updated);
      onClose();
      notify(() => translate("已保存游戏设置"), "success");
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalFrame
      title={translate("编辑游戏")}
      description={translate("修改显示名称，或指定一个游戏启动程序。")}
      onClose={onClose}
      busy={busy ? translate("正在保存…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" disabled={busy || !writable || !name.trim()} onClick={() => void save()}>
            {busy ? <Spinner /> : null}
            {translate("保存")}
          </button>
        </>
      }
    >
      <div className="field">
        <label htmlFor="edit-game-name" className="field-label">
          {translate("名称")}
        </label>
        <input id="edit-game-name" className="input" value={name} required onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor="edit-game-launch" className="field-label">
          {translate("启动程序")}
        </label>
        <div className="input-row">
          <input
            id="edit-game-launch"
            className="input mono"
            readOnly
            value={launchPath ? displayPath(launchPath) : ""}
            placeholder={game.steamAppId ? translate("留空则通过 Steam 启动") : translate("选择游戏的可执行文件")}
          />
          {launchPath ? (
            <button type="button" className="icon-button" aria-label={translate("清除启动程序")} onClick={() => setLaunchPath("")}>
              <X aria-hidden />
            </button>
          ) : null}
          <button type="button" className="button button-outline" disabled={busy} onClick={() => void choose()}>
            <FolderOpen aria-hidden />
            {translate("选择")}
          </button>
        </div>
        <p className="field-help">{translate("程序必须位于游戏目录内。留空时，已识别的 Steam 游戏会通过 Steam 启动。")}</p>
      </div>
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
