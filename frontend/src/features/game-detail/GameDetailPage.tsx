// One game's detail view: its header with the archive import, and the tabs for its mods, files,
// snapshots and diagnostics.
import { useQueryClient } from "@tanstack/react-query";
import { ArrowLeft, FileArchive, Gamepad2, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { FilePlan } from "../../shared/records/plans";
import { EmptyState, ErrorPanel, PageContainer, PageHeader, Spinner } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { useBootstrap, useWritable } from "../../shared/lib/bootstrap";
import { openDialog } from "../../shared/lib/dialog";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { shellStore, useShell } from "../../shared/stores/shellStore";
import { useOperationJump } from "../agent";
import { libraryKey, refreshAfterPlan, useGame, useSnapshots, useUserRoots } from "./api";
import { useDiagnosis } from "./diagnosis";
import { DiagnosticsTab } from "./DiagnosticsTab";
import { FilesTab } from "./FilesTab";
import { ModsTab } from "./ModsTab";
import { SnapshotsTab } from "./SnapshotsTab";
import type { ReuseMap } from "./operations";
import "./game-detail.css";

type Tab = "mods" | "files" | "snapshots" | "diagnostics";

const TABS: readonly { id: Tab; label: string }[] = [
  { id: "mods", label: "Mod 管理" },
  { id: "files", label: "文件" },
  { id: "snapshots", label: "快照" },
  { id: "diagnostics", label: "诊断" },
];

export const ARCHIVE_EXTENSIONS = ["zip", "jar", "mrpack", "7z", "rar", "gz", "tgz"];

function BackButton() {
  return (
    <button type="button" className="button button-ghost" onClick={() => shellStore.navigate("library")}>
      <ArrowLeft aria-hidden />
      {translate("返回游戏库")}
    </button>
  );
}

function GameDetail({ gameId }: { gameId: string }) {
  const client = useQueryClient();
  const writable = useWritable();
  useBootstrap();
  const game = useGame(gameId);
  // The other tabs read these; the page loads them with the game.
  useSnapshots(gameId);
  useUserRoots(gameId);
  const [tab, setTab] = useState<Tab>("mods");
  const [batchMode, setBatchMode] = useState(false);
  const [batchRunning, setBatchRunning] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [unregistered, setUnregistered] = useState<string | null>(null);
  const busyRef = useRef(false);
  const reuse = useRef<ReuseMap>(new Map()).current;
  // The diagnosis outlives a tab switch; leaving the page or the game stops it.
  const diagnosis = useDiagnosis(gameId);

  const run = useCallback(async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(failure);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  const register = (transactionId: string) =>
    run(async () => {
      try {
        await invokeCommand("register_imported_mod", { gameId, transactionId });
      } catch (failure) {
        setUnregistered(transactionId);
        throw failure;
      }
      setUnregistered(null);
      void client.invalidateQueries({ queryKey: [...libraryKey(gameId)] });
      notify(() => translate("归档已导入，可在 Mod 管理列表中安装"), "success");
    });

  const importArchive = () =>
    run(async () => {
      const chosen = await openDialog({
        title: translate("选择本地 Mod 归档"),
        multiple: false,
        filters: [{ name: translate("Mod 归档"), extensions: ARCHIVE_EXTENSIONS }],
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      const { plan } = await invokeCommand<{ plan: FilePlan }>("plan_import_archive", { path });
      shellStore.reviewPlan(plan, () => {
        refreshAfterPlan(client, gameId);
        void register(plan.id);
      });
    });

  const switchTab = (next: Tab) => {
    setTab(next);
    if (!batchRunning) setBatchMode(false);
  };
  // A pending operation of this game asked to be shown: it is in the mods tab.
  const jump = useOperationJump();
  const jumpHere = jump?.gameId === gameId;
  useEffect(() => {
    if (jumpHere) setTab("mods");
  }, [jumpHere, jump]);

  const actions = { writable, busy, run, reuse };
  const record = game.data;
  const subtitle = [record?.platform || "—", translate("已安装 {value1} 个 Mod", { value1: record?.installedModCount ?? 0 })].join(" · ");
  return (
    <PageContainer>
      <div className="detail-trail">
        <BackButton />
        <nav aria-label={translate("位置")} className="breadcrumb">
          <span>{translate("游戏库")}</span>
          <span aria-hidden>/</span>
          <span className="breadcrumb-page" aria-current="page">
            {translate("游戏详情")}
          </span>
        </nav>
      </div>
      <PageHeader
        title={record?.name ?? translate("正在读取游戏…")}
        subtitle={subtitle}
        actions={
          <>
            {unregistered ? (
              <button type="button" className="button button-outline" disabled={busy || !writable} onClick={() => void register(unregistered)}>
                <RefreshCw aria-hidden />
                {translate("重试添加到 Mod 库")}
              </button>
            ) : null}
            <button
              type="button"
              className="button button-primary"
              disabled={busy || !writable || unregistered !== null}
              onClick={() => void importArchive()}
            >
              {busy ? <Spinner /> : <FileArchive aria-hidden />}
              {translate("导入本地归档")}
            </button>
          </>
        }
      />
      <ErrorPanel error={game.error} />
      <ErrorPanel error={error} />
      <div className="detail-tabs">
        <div role="tablist" aria-label={translate("游戏详情")} className="tabs">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              id={`detail-tab-${t.id}`}
              aria-selected={tab === t.id}
              aria-controls={`detail-panel-${t.id}`}
              className="tab"
              onClick={() => switchTab(t.id)}
            >
              {translate(t.label)}
            </button>
          ))}
        </div>
        {tab === "mods" ? (
          <label className="batch-switch">
            <button
              type="button"
              role="switch"
              aria-checked={batchMode}
              aria-label={translate("批量操作")}
              className="switch"
              disabled={batchRunning}
              onClick={() => setBatchMode(!batchMode)}
            >
              <span className="switch-thumb" aria-hidden />
            </button>
            <span aria-hidden>{translate("批量操作")}</span>
          </label>
        ) : null}
      </div>
      <div role="tabpanel" id={`detail-panel-${tab}`} aria-labelledby={`detail-tab-${tab}`}>
        {tab === "mods" ? <ModsTab gameId={gameId} batchMode={batchMode} onBatchRunning={setBatchRunning} actions={actions} /> : null}
        {tab === "files" ? <FilesTab gameId={gameId} actions={actions} /> : null}
        {tab === "snapshots" ? <SnapshotsTab gameId={gameId} actions={actions} /> : null}
        {tab === "diagnostics" ? <DiagnosticsTab gameId={gameId} actions={actions} diagnosis={diagnosis} /> : null}
      </div>
    </PageContainer>
  );
}

export default function GameDetailPage() {
  const gameId = useShell((s) => s.gameId);
  if (!gameId) {
    return (
      <PageContainer>
        <PageHeader title={translate("游戏详情")} />
        <EmptyState
          icon={<Gamepad2 aria-hidden />}
          title={translate("尚未选择游戏")}
          action={
            <button type="button" className="button button-primary" onClick={() => shellStore.navigate("library")}>
              {translate("返回游戏库")}
            </button>
          }
        />
      </PageContainer>
    );
  }
  // A new game starts a new page: its state, reuse map and selections.
  return <GameDetail key={gameId} gameId={gameId} />;
}
