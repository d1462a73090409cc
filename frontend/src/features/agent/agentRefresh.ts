// Cached data refreshed after agent work: new tool results of awaited turns, finished turns
// with the library rules, and the notices of a failing synchronisation.
import type { QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { isRecord, nonEmptyText, payloadOf, type AgentEvent } from "./events";
import { startOperationSupervisor } from "./operations/supervisor";
import { operationRegistry } from "./operations/registry";
import { relevantCalls } from "./operations/settlement";
import { startAgentReconcile, subscribeToolResults } from "./reconcile";
import { errorText } from "../../shared/i18n/errorText";
import { isDesktop } from "../../shared/lib/ipc";
import { refreshGames, refreshKeys } from "../../shared/lib/refresh";
import { notify } from "../../shared/stores/notices";
import { shellStore, useShell } from "../../shared/stores/shellStore";

type Key = readonly unknown[];

const GAME_TOOLS = new Set(["register_game", "update_game", "remove_game", "set_game_adapter"]);
const DOWNLOAD_TOOLS = new Set(["download_mod", "download_web_mod", "retry_mod_library_download", "file_received_mod"]);
const INSTALL_TOOLS = new Set(["install_library_mod", "install_mod", "forget_uninstalled_mod", "uninstall_mod"]);
const ATTACHMENT_TOOL_KIND = "marrowick_attachment_download";

function doneResults(events: readonly AgentEvent[]): AgentEvent[] {
  return events.filter((e) => e.kind === "tool-result" && payloadOf(e).status === "done");
}

function resultOf(event: AgentEvent): Record<string, unknown> {
  const result = payloadOf(event).result;
  return isRecord(result) ? result : {};
}

function toolName(result: AgentEvent, start: AgentEvent | undefined): unknown {
  const name = payloadOf(result).name;
  return name !== undefined && name !== null ? name : payloadOf(start).name;
}

// Refreshes for new results of awaited or running turns.
export function refreshAfterToolResults(results: readonly AgentEvent[], client: QueryClient) {
  const gameIds: string[] = [];
  let removed = false;
  const removedIds = new Set<string>();
  const keys: Key[] = [];
  for (const event of doneResults(results)) {
    const name = payloadOf(event).name;
    const result = resultOf(event);
    if (typeof name === "string" && GAME_TOOLS.has(name) && typeof result.gameId === "string") {
      gameIds.push(result.gameId);
      if (name === "remove_game") {
        removed = true;
        removedIds.add(result.gameId);
      }
    }
    if (name === "install_plugin") keys.push(["games"], ["game"], ["mod-library"], ["plugin-drafts"]);
    if (name === "publish_plugin" && result.state === "completed") keys.push(["plugin-drafts"], ["plugins"]);
  }
  if (gameIds.length > 0) {
    const { view, gameId } = shellStore.get();
    if (view === "detail" && gameId !== null && removedIds.has(gameId)) shellStore.navigate("library");
    refreshGames(gameIds, removed, client);
  }
  if (keys.length > 0) refreshKeys(client, keys);
}

function downloadGameTarget(value: unknown): string | null | undefined {
  if (nonEmptyText(value)) return value;
  return value === null ? null : undefined;
}

function isPlatformDownloadPreview(preview: unknown): boolean {
  if (!isRecord(preview)) return false;
  const tool = preview.tool ?? preview.remoteTool ?? preview.toolName;
  return tool === "get_work_file_download" && preview.destination === "Mods/";
}

// The keys that a finished turn's done results call for, leaving out the calls in `excluded`.
export function libraryRefreshKeys(events: readonly AgentEvent[], excluded: ReadonlySet<string> = new Set()): Key[] {
  const starts = new Map<string, AgentEvent>();
  const requests = new Map<string, AgentEvent>();
  for (const e of events) {
    const id = payloadOf(e).toolCallId;
    if (typeof id !== "string") continue;
    if (e.kind === "tool-start") starts.set(id, e);
    if (e.kind === "approval-request") requests.set(id, e);
  }
  let wholeLibrary = false;
  let allInstalls = false;
  const libraries = new Set<string>();
  const installs = new Set<string>();
  const markDownload = (gameId: unknown) => {
    const target = downloadGameTarget(gameId);
    if (target === null) wholeLibrary = true;
    else if (target !== undefined) libraries.add(target);
  };
  for (const event of doneResults(events)) {
    const p = payloadOf(event);
    const callId = typeof p.toolCallId === "string" ? p.toolCallId : "";
    if (excluded.has(callId)) continue;
    const start = starts.get(callId);
    // A call's arguments are those of its start under the same tool name.
    const name = toolName(event, start);
    const startArgs = start && payloadOf(start).name === name ? payloadOf(start).arguments : undefined;
    const args = isRecord(startArgs) ? startArgs : {};
    const result = resultOf(event);
    if (name === "bind_mod_library_entry") wholeLibrary = true;
    else if (typeof name === "string" && DOWNLOAD_TOOLS.has(name)) markDownload(result.gameId);
    else if (typeof name === "string" && INSTALL_TOOLS.has(name)) {
      const request = isRecord(args.request) ? args.request : {};
      const gameId = [request.gameId, args.game_id, result.gameId].find(nonEmptyText);
      if (gameId) installs.add(gameId);
      else allInstalls = true;
    } else if (name === "rollback_transaction") {
      if (nonEmptyText(args.game_id) && nonEmptyText(args.install_id) && nonEmptyText(args.transaction_id)) installs.add(args.game_id);
    } else if (typeof name === "string" && name.startsWith("mcp__")) {
      const request = requests.get(callId);
      const catalogued =
        p.hostToolKind === ATTACHMENT_TOOL_KIND || (payloadOf(request).title === name && isPlatformDownloadPreview(payloadOf(request).preview));
      const artifact = isRecord(result.artifact) ? result.artifact : undefined;
      if (catalogued && result.cataloged === true && nonEmptyText(result.artifactId) && artifact?.artifactId === result.artifactId) {
        markDownload(artifact.gameId);
      }
    }
  }
  const keys: Key[] = [];
  if (allInstalls || installs.size > 0) keys.push(["games"], ["trash"]);
  if (allInstalls) {
    keys.push(["installs"], ["mod-tags"], ["game"]);
    wholeLibrary = true;
  } else {
    for (const id of installs) {
      keys.push(["installs", id], ["mod-tags", id], ["game", id]);
      libraries.add(id);
    }
  }
  if (wholeLibrary) keys.push(["mod-library"]);
  else for (const id of libraries) keys.push(["mod-library", id]);
  return keys;
}

// Calls of a turn that operations of the pending registry settle themselves.
function operationCallIds(conversationId: string, events: readonly AgentEvent[]): Set<string> {
  const ids = new Set<string>();
  const turnId = events[0]?.turnId;
  for (const op of Object.values(operationRegistry.get())) {
    if (op.conversationId !== conversationId || op.turnId !== turnId) continue;
    for (const [id, call] of relevantCalls(op, events)) if (call.mutating) ids.add(id);
  }
  return ids;
}

export function refreshAfterTurn(conversationId: string, events: readonly AgentEvent[], client: QueryClient) {
  const keys: Key[] = [["conversation", conversationId], ["conversations"]];
  for (const event of doneResults(events)) {
    const name = payloadOf(event).name;
    if (name === "write_plugin_draft" || name === "import_cloud_plugin") keys.push(["plugin-drafts"]);
    if (name === "write_plugin_draft" || name === "import_cloud_plugin" || name === "install_plugin") keys.push(["plugins"], ["skills"]);
    if (name === "publish_plugin") keys.push(["manager-publications"], ["manager-plugin-games"]);
  }
  keys.push(...libraryRefreshKeys(events, operationCallIds(conversationId, events)));
  refreshKeys(client, keys);
}

// The shell's agent machinery: the operation supervisor, tool-result refreshes and the
// reconcile loop with the conversation that the Agent view shows.
export function useAgentSync(client: QueryClient) {
  const visible = useShell((s) => (s.view === "agent" ? s.conversationId : null));
  useEffect(() => {
    if (!isDesktop()) return;
    return startOperationSupervisor(client, notify);
  }, [client]);
  useEffect(() => {
    if (!isDesktop()) return;
    return subscribeToolResults((results) => refreshAfterToolResults(results, client));
  }, [client]);
  useEffect(() => {
    if (!isDesktop()) return;
    return startAgentReconcile(
      visible,
      (conversationId, events) => refreshAfterTurn(conversationId, events, client),
      (error) => notify(() => errorText(error), "error"),
    );
  }, [client, visible]);
}
