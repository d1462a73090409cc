// The game library: the managed games as cards with their actions, and the scan that adds more.
import { MoreHorizontal, Play, Plus, Radar, Search, Wand2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { CoverImage } from "../../shared/components/CoverImage";
import { EmptyState, ErrorPanel, IconButton, LoadingStatus, PageContainer, PageHeader, Spinner, ToneBadge, Value } from "../../shared/components/widgets";
import type { GameRecord } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { staggerStyle } from "../../shared/lib/format";
import { notify } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { AdapterDialog } from "./AdapterDialog";
import { useGames, useInstalledPlugins } from "./api";
import { EditGameDialog } from "./EditGameDialog";
import { RemoveGameDialog } from "./RemoveGameDialog";
import { ScanDialog } from "./ScanDialog";
import "./library.css";

type GameDialog = { kind: "edit" | "adapter" | "remove"; game: GameRecord };

function GameMenu({ disabled, onPick }: { disabled: boolean; onPick: (action: "root" | "mods" | "edit" | "adapter" | "remove") => void }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (event: MouseEvent) => {
      if (!ref.current?.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener("mousedown", away);
    return () => window.removeEventListener("mousedown", away);
  }, [open]);
  const item = (action: Parameters<typeof onPick>[0], label: string, className = "") => (
    <button
      type="button"
      role="menuitem"
      className={`menu-item ${className}`}
      onClick={() => {
        setOpen(false);
        onPick(action);
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="menu-anchor" ref={ref}>
      <IconButton label={translate("更多操作")} icon={<MoreHorizontal aria-hidden />} disabled={disabled} onClick={() => setOpen(!open)} />
      {open ? (
        <div role="menu" className="menu">
          {item("root", translate("打开目录"))}
          {item("mods", translate("Mod 文件夹"))}
          {item("edit", translate("编辑"))}
          {item("adapter", translate("选择适配包"))}
          <div role="separator" className="menu-separator" />
          {item("remove", translate("移除"), "menu-item-destructive")}
        </div>
      ) : null}
    </div>
  );
}

export default function LibraryPage() {
  const desktop = isDesktop();
  const writable = useWritable();
  const games = useGames();
  const plugins = useInstalledPlugins();
  const [search, setSearch] = useState("");
  const [scanning, setScanning] = useState(false);
  const [dialog, setDialog] = useState<GameDialog | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);

  const list = games.data ?? [];
  const needle = search.trim().toLowerCase();
  const shown = needle ? list.filter((g) => g.name.toLowerCase().includes(needle)) : list;

  const coverOf = (game: GameRecord) => plugins.data?.find((p) => p.slug === game.adapterSlug && p.enabled && p.validated)?.coverUrl ?? null;

  const act = async (game: GameRecord, work: () => Promise<void>) => {
    if (running) return;
    setRunning(game.id);
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(failure);
    } finally {
      setRunning(null);
    }
  };

  const launch = (game: GameRecord) =>
    act(game, async () => {
      await invokeCommand("launch_game", { id: game.id });
      notify(() => translate("已发出启动请求"), "success");
    });

  const pick = (game: GameRecord, action: "root" | "mods" | "edit" | "adapter" | "remove") => {
    if (action === "root" || action === "mods") {
      void act(game, async () => {
        await invokeCommand("open_game_location", { id: game.id, target: action });
      });
    } else {
      setDialog({ kind: action, game });
    }
  };

  let body;
  if (!desktop) body = <EmptyState icon={<Radar aria-hidden />} title={translate("桌面能力未连接")} />;
  else if (games.isPending) body = <LoadingStatus text={translate("正在读取游戏库…")} />;
  else if (list.length === 0) body = <EmptyState icon={<Radar aria-hidden />} title={translate("尚无管理中的游戏")} />;
  else if (shown.length === 0) body = <EmptyState icon={<Search aria-hidden />} title={translate("没有匹配的游戏")} />;
  else
    body = (
      <ul className="game-grid" aria-label={translate("游戏库")}>
        {shown.map((game, index) => (
          <li key={game.id} className="game-card motion-item-in" style={staggerStyle(index)}>
            <button type="button" className="game-card-open" onClick={() => shellStore.selectGame(game.id)}>
              <CoverImage name={game.name} url={coverOf(game)} decorative />
              <Value className="game-card-name value-text" text={game.name} />
              <span className="game-card-meta">
                {translate("{platform} · {installedModCount} 个 Mod", { platform: game.platform, installedModCount: game.installedModCount })}
              </span>
            </button>
            <div className="game-card-actions">
              {running === game.id ? <Spinner /> : null}
              <button type="button" className="button button-primary" disabled={running !== null || !writable} onClick={() => void launch(game)}>
                <Play aria-hidden />
                {translate("启动游戏")}
              </button>
              {!game.adapterSlug ? (
                <IconButton
                  label={translate("创建适配包")}
                  icon={<Wand2 aria-hidden />}
                  disabled={running !== null}
                  onClick={() => shellStore.startAdapterChat({ name: game.name, gameId: game.id })}
                />
              ) : null}
              <GameMenu disabled={running !== null} onPick={(action) => pick(game, action)} />
            </div>
          </li>
        ))}
      </ul>
    );

  return (
    <PageContainer>
      <PageHeader
        title={translate("游戏库")}
        subtitle={desktop ? translate("{value1} 个管理中的游戏", { value1: list.length }) : translate("桌面能力未连接")}
        actions={
          <>
            <ToneBadge tone={desktop ? "success" : "neutral"}>{desktop ? translate("本机游戏") : translate("浏览器预览")}</ToneBadge>
            <button type="button" className="button button-primary" disabled={!desktop} onClick={() => setScanning(true)}>
              <Plus aria-hidden />
              {translate("扫描游戏")}
            </button>
          </>
        }
      />
      <div className="toolbar">
        <div className="search-field">
          <Search aria-hidden className="search-icon" />
          <input
            className="input"
            type="search"
            aria-label={translate("搜索游戏…")}
            placeholder={translate("搜索游戏…")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
      </div>
      <ErrorPanel error={games.error} />
      <ErrorPanel error={error} />
      {body}
      {scanning ? <ScanDialog onClose={() => setScanning(false)} /> : null}
      {dialog?.kind === "edit" ? <EditGameDialog game={dialog.game} onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === "adapter" ? <AdapterDialog game={dialog.game} onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === "remove" ? <RemoveGameDialog game={dialog.game} onClose={() => setDialog(null)} /> : null}
    </PageContainer>
  );
}
