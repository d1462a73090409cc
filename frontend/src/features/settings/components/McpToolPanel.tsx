// The MCP tool panel of the settings page and of onboarding: the outside servers with their
// status, start and stop one by one or all at once, the editor, the credentials and, in the
// settings, the local tools card. Connection changes run one batch at a time; the servers of a
// batch run side by side. A stdio server runs a program with the user's rights: a single start
// asks through the shared start routine, a batch lists its stdio servers and starts them only
// after one explicit tick.
import { useIsMutating, useMutation, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, KeyRound, Pencil, Play, Plus, Square } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { startMcpServer, useStdioConfirmation } from "../../../shared/components/mcpStart";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { plainValue } from "../../../shared/components/ValueText";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, ToneBadge, withKoreanWords } from "../../../shared/components/widgets";
import { backEndText, errorText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand, listenEvent } from "../../../shared/lib/invoke";
import { isDesktop } from "../../../shared/lib/ipc";
import { notify } from "../../../shared/stores/notices";
import { LocalToolsCard } from "./LocalToolsCard";
import {
  MCP_CHANGE_KEY,
  MCP_KEY,
  batchTargets,
  listedServers,
  mainBatchAction,
  needsCredentials,
  newServerConfig,
  rowErrorText,
  serverAddress,
  serverName,
  statusLabel,
  useMcpConfigs,
  useMcpConnections,
  useMcpStartupRequests,
  type BatchAction,
  type RowAction,
  type RowError,
  type ServerConfig,
} from "../mcp";
import { McpCredentialsDialog } from "./McpCredentialsDialog";
import { McpEditor } from "./McpEditor";

export const RESTORE_PROGRESS_EVENT = "mcp://restore-progress";

interface Change {
  action: RowAction;
  servers: ServerConfig[];
  // A single row's start or stop (not a batch); `cancelStartup` marks the stop of a server that
  // only waits to start with the application.
  single: boolean;
  cancelStartup?: boolean;
}

interface ChangeOutcome {
  succeeded: number;
  failed: number;
  declined: boolean;
}

export function McpToolPanel({ onboarding = false, onBusyChange }: { onboarding?: boolean; onBusyChange?: (busy: boolean) => void }) {
  const client = useQueryClient();
  const configs = useMcpConfigs();
  const connections = useMcpConnections();
  const startup = useMcpStartupRequests();
  const { confirm, dialog: stdioDialog } = useStdioConfirmation();
  const [pending, setPending] = useState<Record<string, RowAction>>({});
  const [errors, setErrors] = useState<Record<string, RowError>>({});
  const [runningBatch, setRunningBatch] = useState<BatchAction | null>(null);
  const [listenError, setListenError] = useState<unknown>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [editing, setEditing] = useState<{ config: ServerConfig; isNew: boolean } | null>(null);
  const [credentialsOf, setCredentialsOf] = useState<ServerConfig | null>(null);
  const [stdioBatch, setStdioBatch] = useState<ServerConfig[] | null>(null);

  const servers = useMemo(() => listedServers(configs.data), [configs.data]);
  const connectionOf = useMemo(() => new Map((connections.data ?? []).map((c) => [c.serverId, c])), [connections.data]);
  const connected = useMemo(() => new Set(connectionOf.keys()), [connectionOf]);
  const startupIds = useMemo(() => new Set(startup.data ?? []), [startup.data]);

  // The start-up restore reports its progress: whatever was read about MCP is stale.
  useEffect(() => {
    if (!isDesktop()) return;
    let unlisten: (() => void) | undefined;
    let gone = false;
    listenEvent(RESTORE_PROGRESS_EVENT, () => {
      void client.cancelQueries({ queryKey: MCP_KEY }).then(() => client.invalidateQueries({ queryKey: MCP_KEY }));
    })
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch((failure: unknown) => setListenError(failure));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [client]);

  const runOne = useCallback(
    async (action: RowAction, server: ServerConfig, single: boolean): Promise<"done" | "declined"> => {
      if (action === "stop") {
        await invokeCommand("mcp_disconnect", { id: server.id });
        return "done";
      }
      // A batch has asked for its stdio servers already.
      const outcome = await startMcpServer(server, single ? confirm : async () => true);
      return outcome === "started" ? "done" : "declined";
    },
    [confirm],
  );

  const change = useMutation<ChangeOutcome, unknown, Change>({
    mutationKey: MCP_CHANGE_KEY,
    scope: { id: MCP_CHANGE_KEY.join("/") },
    mutationFn: async ({ action, servers: targets, single }) => {
      const ids = targets.map((s) => s.id);
      setPending((current) => ({ ...current, ...Object.fromEntries(ids.map((id) => [id, action])) }));
      setErrors((current) => Object.fromEntries(Object.entries(current).filter(([id]) => !ids.includes(id))));
      const results = await Promise.allSettled(targets.map((server) => runOne(action, server, single)));
      const failures: Record<string, RowError> = {};
      let succeeded = 0;
      let declined = false;
      results.forEach((result, index) => {
        if (result.status === "rejected") failures[ids[index]] = { action, message: errorText(result.reason) };
        else if (result.value === "declined") declined = true;
        else succeeded += 1;
      });
      setErrors((current) => ({ ...current, ...failures }));
      setPending((current) => Object.fromEntries(Object.entries(current).filter(([id]) => !ids.includes(id))));
      return { succeeded, failed: Object.keys(failures).length, declined };
    },
    onSettled: () => client.invalidateQueries({ queryKey: MCP_KEY }),
  });
  const changing = useIsMutating({ mutationKey: MCP_CHANGE_KEY }) > 0;
  useEffect(() => onBusyChange?.(changing), [changing, onBusyChange]);

  const single = async (action: RowAction, server: ServerConfig, cancelStartup = false) => {
    if (changing) return;
    const outcome = await change.mutateAsync({ action, servers: [server], single: true, cancelStartup }).catch(() => null);
    if (!outcome || outcome.succeeded === 0) return;
    const name = serverName(server);
    if (cancelStartup) notify(() => translate("已取消自动启动"), "success");
    else notify(() => (action === "start" ? translate("{name} 已启动", { name }) : translate("{name} 已停止", { name })));
  };

  const batch = async (action: BatchAction, targets: ServerConfig[]) => {
    if (changing || targets.length === 0) return;
    setRunningBatch(action);
    try {
      const outcome = await change.mutateAsync({ action: action === "enable" ? "start" : "stop", servers: targets, single: false });
      notify(() =>
        translate("已{value1} {succeeded} 个连接{value3}", {
          value1: action === "enable" ? translate("启用") : translate("禁用"),
          succeeded: outcome.succeeded,
          value3: outcome.failed > 0 ? translate("，{failed} 个失败", { failed: outcome.failed }) : "",
        }),
      );
    } catch {
      // Each server's failure is stored on its row.
    } finally {
      setRunningBatch(null);
    }
  };

  const requestBatch = (action: BatchAction) => {
    setMenuOpen(false);
    const targets = batchTargets(action, servers, connected, startupIds);
    if (action === "enable" && targets.some((s) => s.transport === "stdio")) {
      setStdioBatch(targets);
      return;
    }
    void batch(action, targets);
  };

  const main = mainBatchAction(runningBatch, onboarding, servers, connected);
  const mainTargets = batchTargets(main, servers, connected, startupIds);
  const mainLabel = runningBatch
    ? runningBatch === "enable"
      ? translate("正在启用…")
      : translate("正在禁用…")
    : main === "enable"
      ? translate("全部启用")
      : translate("全部禁用");
  const desktop = isDesktop();

  const Frame = onboarding ? "div" : "section";
  return (
    <Frame className={onboarding ? "mcp-panel" : "card mcp-panel"} aria-labelledby="mcp-panel-title">
      <div className="mcp-panel-head">
        <h2 id="mcp-panel-title" className="card-title">
          {translate("可用工具")}
        </h2>
        <div className="button-row">
          <div role="group" aria-label={translate("批量管理 MCP 工具")} className="mcp-batch menu-anchor">
            <button
              type="button"
              className="button button-outline"
              disabled={!desktop || changing || mainTargets.length === 0}
              onClick={() => requestBatch(main)}
            >
              {runningBatch ? <Spinner /> : null}
              {mainLabel}
            </button>
            {onboarding ? null : (
              <>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={translate("选择批量操作")}
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  disabled={!desktop || changing}
                  onClick={() => setMenuOpen(!menuOpen)}
                >
                  <ChevronDown aria-hidden />
                </button>
                {menuOpen ? (
                  <div role="menu" className="menu-panel motion-pop-in" aria-label={translate("选择批量操作")}>
                    {(["enable", "disable"] as const).map((action) => (
                      <button
                        key={action}
                        type="button"
                        role="menuitem"
                        className="menu-item"
                        disabled={batchTargets(action, servers, connected, startupIds).length === 0}
                        onClick={() => requestBatch(action)}
                      >
                        {action === "enable" ? translate("全部启用") : translate("全部禁用")}
                      </button>
                    ))}
                  </div>
                ) : null}
              </>
            )}
          </div>
          <button
            type="button"
            className="button button-primary"
            disabled={!desktop}
            onClick={() => setEditing({ config: newServerConfig(), isNew: true })}
          >
            <Plus aria-hidden />
            {translate("添加连接")}
          </button>
        </div>
      </div>
      <ErrorPanel error={listenError} />
      <ErrorPanel error={configs.error ?? connections.error ?? startup.error} />
      {configs.isLoading ? <LoadingStatus text={translate("正在读取 MCP 工具…")} /> : null}
      {configs.data && servers.length === 0 ? <p className="empty-inline">{translate("尚未配置外部 MCP 连接")}</p> : null}
      {servers.length > 0 ? (
        <ul className="mcp-server-list">
          {servers.map((server) => {
            const name = serverName(server);
            const connection = connectionOf.get(server.id);
            const action = pending[server.id];
            const error = errors[server.id];
            const waitsForStartup = !connection && startupIds.has(server.id);
            const status = statusLabel(action, connection, error);
            const tone = connection ? "success" : error?.action === "start" && !action ? "error" : action ? "warning" : "neutral";
            return (
              <li key={server.id} className="mcp-server-row" data-server-id={server.id}>
                <div className="mcp-server-main">
                  <div className="mcp-server-title">
                    <span className="mcp-server-name value-text">{withKoreanWords(name)}</span>
                    <ToneBadge tone={tone}>{status}</ToneBadge>
                    {server.plugin_slug ? (
                      <span className="muted">{translate("来自适配包 · {plugin_slug}", { plugin_slug: server.plugin_slug })}</span>
                    ) : null}
                  </div>
                  {server.description ? (
                    <p className="mcp-server-description" title={plainValue(backEndText(server.description))}>
                      {withKoreanWords(backEndText(server.description), "layout")}
                    </p>
                  ) : null}
                  <MonoText className="mcp-server-address">{serverAddress(server)}</MonoText>
                  {error ? (
                    <p role="alert" className="field-error">
                      {rowErrorText(error)}
                    </p>
                  ) : null}
                </div>
                <div className="mcp-server-actions">
                  {waitsForStartup ? (
                    <button
                      type="button"
                      className="button button-ghost"
                      disabled={!desktop || changing}
                      onClick={() => void single("stop", server, true)}
                    >
                      {translate("取消自动启动")}
                    </button>
                  ) : null}
                  {needsCredentials(server) ? (
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={translate("配置 {name} 凭据", { name })}
                      title={translate("配置 {name} 凭据", { name })}
                      disabled={!desktop}
                      onClick={() => setCredentialsOf(server)}
                    >
                      <KeyRound aria-hidden />
                    </button>
                  ) : null}
                  {!onboarding && !server.plugin_slug ? (
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={translate("编辑 {name}", { name })}
                      title={translate("编辑 {name}", { name })}
                      disabled={!desktop}
                      onClick={() => setEditing({ config: server, isNew: false })}
                    >
                      <Pencil aria-hidden />
                    </button>
                  ) : null}
                  {connection ? (
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={translate("停止 {name}", { name })}
                      title={translate("停止 {name}", { name })}
                      disabled={!desktop || changing}
                      onClick={() => void single("stop", server)}
                    >
                      {action === "stop" ? <Spinner /> : <Square aria-hidden />}
                    </button>
                  ) : (
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={translate("启动 {name}", { name })}
                      title={translate("启动 {name}", { name })}
                      disabled={!desktop || changing}
                      onClick={() => void single("start", server)}
                    >
                      {action === "start" ? <Spinner /> : <Play aria-hidden />}
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      ) : null}
      {onboarding ? null : <LocalToolsCard />}
      {stdioDialog}
      {stdioBatch ? (
        <StdioBatchConfirmation
          servers={stdioBatch}
          onCancel={() => setStdioBatch(null)}
          onConfirm={() => {
            const targets = stdioBatch;
            setStdioBatch(null);
            void batch("enable", targets);
          }}
        />
      ) : null}
      {editing ? (
        <McpEditor
          config={editing.config}
          isNew={editing.isNew}
          onClose={() => setEditing(null)}
          onDone={(id) => {
            setErrors((current) => Object.fromEntries(Object.entries(current).filter(([key]) => key !== id)));
            setEditing(null);
          }}
        />
      ) : null}
      {credentialsOf ? <McpCredentialsDialog config={credentialsOf} onClose={() => setCredentialsOf(null)} /> : null}
    </Frame>
  );
}

// "全部启用" with stdio servers among its targets: their commands as text, and one tick that
// accepts them all. Without the tick nothing starts.
function StdioBatchConfirmation({ servers, onCancel, onConfirm }: { servers: ServerConfig[]; onCancel: () => void; onConfirm: () => void }) {
  const [accepted, setAccepted] = useState(false);
  const stdio = servers.filter((s) => s.transport === "stdio");
  return (
    <ModalFrame
      title={translate("启动本地 MCP 服务？")}
      description={translate("以下服务将以当前用户权限运行各自的程序：")}
      onClose={onCancel}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={onCancel}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" disabled={!accepted} onClick={onConfirm}>
            {translate("全部启用")}
          </button>
        </>
      }
    >
      <ul className="mcp-batch-stdio">
        {stdio.map((server) => (
          <li key={server.id}>
            <span className="mcp-confirm-name">{serverName(server)}</span>
            <MonoText>{serverAddress(server)}</MonoText>
          </li>
        ))}
      </ul>
      <label className="check-row">
        <input type="checkbox" checked={accepted} onChange={(event) => setAccepted(event.target.checked)} />
        <span>{translate("我已核对以上命令，允许它们以当前用户权限运行")}</span>
      </label>
    </ModalFrame>
  );
}
