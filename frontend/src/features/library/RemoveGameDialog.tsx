import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, Spinner } from "../../shared/components/widgets";
import { usePendingTasksGate } from "./PendingTasksGate";
import { GAMES_KEY, gameKey, type GameRecord } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";

export function RemoveGameDialog({ game, onClose }: { game: GameRecord; onClose: () => void }) {
  const client = useQueryClient();
  const writable = useWritable();
  const gate = usePendingTasksGate(game.id, "remove");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const remove = async () => {
    if (busy || !gate.allowed) return;
    setBusy(true);
    setError(null);
    try {
      await invokeCommand("remove_game", { id: game.id });
    } catch (failure) {
      // Tasks that appeared meanwhile explain the refusal better than its text.
      const tasks = await gate.reload();
      if (tasks.length === 0) setError(failure);
      setBusy(false);
      return;
    }
    void client.invalidateQueries({ queryKey: GAMES_KEY });
    void client.invalidateQueries({ queryKey: gameKey(game.id) });
    // The game left every conversation's workspace.
    void client.invalidateQueries({ queryKey: ["conversations"] });
    onClose();
    notify(() => translate("已从游戏库移除"), "success");
  };

  return (
    <ModalFrame
      title={translate("移除游戏")}
      onClose={onClose}
      busy={busy ? translate("正在移除…") : null}
      failed={error !== null || !gate.allowed}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-destructive" disabled={busy || !writable || !gate.allowed} onClick={() => void remove()}>
            {busy ? <Spinner /> : null}
            {translate("移除")}
          </button>
        </>
      }
    >
      <p>
        {translate("将「{name}」从游戏库移除。只移出管理，不会删除游戏文件、Mod 或存档。仍有已安装的 Mod 时，需要先在游戏详情中卸载。", {
          name: game.name,
        })}
      </p>
      {gate.element}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
