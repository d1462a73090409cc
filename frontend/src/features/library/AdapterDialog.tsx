import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { CatalogueBrowser } from "../plugins";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { plainValue } from "../../shared/components/ValueText";
import { ErrorPanel, Spinner } from "../../shared/components/widgets";
import { usePendingTasksGate } from "./PendingTasksGate";
import type { GameRecord } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { PLUGINS_KEY, type InstalledPlugin } from "../../shared/records/games";
import { storeGame, useInstalledPlugins, usablePlugins } from "./api";

const UNBIND = "\u0000unbind";

export function AdapterDialog({ game, onClose }: { game: GameRecord; onClose: () => void }) {
  const client = useQueryClient();
  const writable = useWritable();
  const plugins = useInstalledPlugins();
  const gate = usePendingTasksGate(game.id, "select_adapter");
  const usable = usablePlugins(plugins.data);
  const current = game.adapterSlug;
  const currentMissing = !!current && !usable.some((p) => p.slug === current);
  const [choice, setChoice] = useState<string>(current ?? "");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const unbinding = choice === UNBIND;
  const [browsing, setBrowsing] = useState(false);
  const [importNote, setImportNote] = useState<string | null>(null);

  // Back from the cloud search with an installed package: it is selected when it may be bound.
  const returnWith = (slug: string) => {
    setBrowsing(false);
    const fresh = usablePlugins(client.getQueryData<InstalledPlugin[]>(PLUGINS_KEY));
    if (fresh.some((p) => p.slug === slug)) {
      setChoice(slug);
      setImportNote(null);
    } else {
      setImportNote(translate("请在插件中心确认 {importedSlug} 已启用并通过验证，再绑定到游戏。", { importedSlug: slug }));
    }
  };

  const apply = async () => {
    if (busy || !gate.allowed || !choice) return;
    setBusy(true);
    setError(null);
    try {
      const updated = unbinding
        ? await invokeCommand<GameRecord>("remove_game_adapter", { id: game.id })
        : await invokeCommand<GameRecord>("set_game_adapter", { id: game.id, adapterSlug: choice });
      storeGame(client, updated);
      onClose();
      notify(() => (unbinding ? translate("已移除游戏适配包") : translate("已应用游戏适配包")));
    } catch (failure) {
      const tasks = await gate.reload();
      if (tasks.length === 0) setError(failure);
      setBusy(false);
    }
  };

  if (browsing) {
    return (
      <ModalFrame
        title={translate("选择适配包")}
        description={translate("为「{name}」查找云端适配包。", { name: game.name })}
        onClose={onClose}
        footer={
          <button type="button" className="button button-outline" onClick={() => setBrowsing(false)}>
            {translate("返回选择适配包")}
          </button>
        }
      >
        <CatalogueBrowser writable={writable} initialQuery={game.steamAppId || game.name} onReturn={returnWith} />
      </ModalFrame>
    );
  }

  const firstEntry = current ? translate("移除适配包") : usable.length ? translate("请选择适配包") : translate("暂无已启用的适配包");
  return (
    <ModalFrame
      title={translate("选择适配包")}
      description={
        unbinding
          ? translate("将解除「{name}」与适配包的绑定，保留游戏和已安装的 Mod。", { name: game.name })
          : translate("为「{name}」选择已启用的适配包。应用时会核对游戏目录中的识别标记。", { name: game.name })
      }
      onClose={onClose}
      busy={busy ? translate("正在应用…") : null}
      failed={error !== null || !gate.allowed}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button
            type="button"
            className="button button-primary"
            disabled={busy || !writable || !gate.allowed || !choice || (!unbinding && choice === current)}
            onClick={() => void apply()}
          >
            {busy ? <Spinner /> : null}
            {unbinding ? translate("移除适配包") : translate("应用适配包")}
          </button>
        </>
      }
    >
      {gate.element}
      <div className="field">
        <label htmlFor="adapter-select" className="field-label">
          {translate("游戏适配包")}
        </label>
        <select id="adapter-select" className="select" value={choice} onChange={(e) => setChoice(e.target.value)}>
          <option value={current ? UNBIND : ""}>{firstEntry}</option>
          {currentMissing ? <option value={current}>{translate("{currentSlug}（当前适配包不可用）", { currentSlug: current })}</option> : null}
          {usable.map((p) => (
            <option key={p.slug} value={p.slug}>
              {plainValue(`${p.name} · ${p.slug}`)}
            </option>
          ))}
        </select>
      </div>
      <button type="button" className="button button-ghost" onClick={() => setBrowsing(true)}>
        {translate("查找云端插件")}
      </button>
      {importNote ? (
        <p role="note" className="warning-text">
          {importNote}
        </p>
      ) : null}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
