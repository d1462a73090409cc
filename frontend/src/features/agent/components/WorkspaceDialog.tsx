// The workspace of a conversation: the games the agent works on, all of them by default.
import { useState } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { ErrorPanel, LoadingStatus, withKoreanWords } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import type { GameRecord } from "../api";

export function workspaceLabel(workspace: string[] | null | undefined, games: readonly GameRecord[] | undefined): string {
  if (workspace === undefined) return translate("正在读取工作区…");
  if (workspace === null) return translate("全部游戏");
  if (workspace.length === 0) return translate("未选择游戏");
  if (workspace.length === 1) {
    const game = games?.find((g) => g.id === workspace[0]);
    if (game) return game.name;
  }
  return translate("已选 {length} 款游戏", { length: workspace.length });
}

export function WorkspaceDialog({
  initial,
  games,
  loading,
  loadError,
  onRetry,
  busy,
  error,
  onApply,
  onClose,
}: {
  initial: string[] | null;
  games: GameRecord[] | undefined;
  loading: boolean;
  loadError: unknown;
  onRetry: () => void;
  busy: boolean;
  error: unknown;
  onApply: (gameIds: string[] | null) => void;
  onClose: () => void;
}) {
  // null: every game, including those added later.
  const [chosen, setChosen] = useState<string[] | null>(initial);
  const list = games ?? [];
  const ticked = (id: string) => chosen === null || chosen.includes(id);
  const toggle = (id: string) => {
    const current = chosen ?? list.map((g) => g.id);
    setChosen(current.includes(id) ? current.filter((x) => x !== id) : [...current, id]);
  };
  const apply = () => {
    if (chosen === null) return onApply(null);
    onApply(list.filter((g) => chosen.includes(g.id)).map((g) => g.id));
  };
  return (
    <ModalFrame
      title={translate("选择工作区游戏")}
      description={translate("选择当前对话关联的游戏。清空后，仍可与 Agent 对话。")}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" disabled={busy || loading || !!loadError} onClick={apply}>
            {translate("应用")}
          </button>
        </>
      }
    >
      {loading ? <LoadingStatus text={translate("正在加载游戏…")} /> : null}
      {loadError ? (
        <>
          <ErrorPanel error={loadError} />
          <button type="button" className="button button-outline" onClick={onRetry}>
            {translate("重试加载游戏")}
          </button>
        </>
      ) : null}
      {!loading && !loadError ? (
        list.length === 0 ? (
          <p className="muted">{translate("游戏库中还没有游戏。")}</p>
        ) : (
          <>
            <div className="workspace-tools">
              <span className="muted">
                {chosen === null ? translate("全部游戏") : translate("已选 {length} / {value2}", { length: chosen.length, value2: list.length })}
              </span>
              <button type="button" className="button button-ghost" onClick={() => setChosen(null)}>
                {translate("全选")}
              </button>
              <button type="button" className="button button-ghost" onClick={() => setChosen([])}>
                {translate("清空")}
              </button>
            </div>
            <p className="field-hint">{translate("全选会自动包含以后添加的游戏。")}</p>
            <ul className="workspace-games">
              {list.map((game) => (
                <li key={game.id}>
                  <label>
                    <input type="checkbox" checked={ticked(game.id)} onChange={() => toggle(game.id)} />
                    <span className="value-text">{withKoreanWords(game.name)}</span>
                  </label>
                </li>
              ))}
            </ul>
          </>
        )
      ) : null}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
