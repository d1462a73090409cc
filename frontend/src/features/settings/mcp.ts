// The MCP tool panel's records, queries and rules: which servers are listed, what a row's status
// reads, which servers a batch touches, how the editor's draft becomes the record that is sent,
// which credential fields a server needs, and the check of a credential link.
import { useQuery } from "@tanstack/react-query";
import type { McpServerConfig } from "../../shared/components/mcpStart";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { ORUVO_MCP_URL } from "../../shared/lib/config";

// The program's own server has its own card and commands.
export const LOCAL_SERVER_ID = "vlm_local";

export const MCP_KEY = ["mcp"] as const;
export const MCP_CONFIGS_KEY = ["mcp", "configs"] as const;
export const MCP_STARTUP_KEY = ["mcp", "startup"] as const;
export const MCP_CONNECTIONS_KEY = ["mcp", "connections"] as const;
export const MCP_LOCAL_KEY = ["mcp", "local"] as const;
export const MCP_CHANGE_KEY = ["mcp", "change-connections"] as const;
export const credentialStatusKey = (id: string) => ["mcp", "credential-status", id] as const;

export interface ServerConfig extends McpServerConfig {
  name: string;
  description?: string | null;
  transport: "stdio" | "streamable_http";
  command: string | null;
  args: string[];
  url: string | null;
  env_secret_refs: Record<string, string>;
  bearer_secret_ref: string | null;
  credential_url?: string | null;
  enabled: boolean;
  builtin: boolean;
  plugin_slug?: string | null;
}

export interface McpConnection {
  serverId: string;
  tools: string[];
}

export interface LocalServerStatus {
  running: boolean;
  stopping: boolean;
  startupRequested: boolean;
  endpoint: string | null;
}

export function useMcpConfigs() {
  return useCommandQuery<ServerConfig[]>([...MCP_CONFIGS_KEY], "mcp_list");
}
export function useMcpStartupRequests() {
  return useCommandQuery<string[]>([...MCP_STARTUP_KEY], "mcp_startup_requests");
}
export function useMcpConnections() {
  return useCommandQuery<McpConnection[]>([...MCP_CONNECTIONS_KEY], "mcp_connections");
}
export function useLocalServerStatus(enabled: boolean) {
  return useCommandQuery<LocalServerStatus>([...MCP_LOCAL_KEY], "mcp_server_status", undefined, enabled);
}
export function useCredentialStatus(id: string) {
  return useQuery<Record<string, boolean>>({
    queryKey: credentialStatusKey(id),
    queryFn: () => invokeCommand<Record<string, boolean>>("mcp_credential_status", { id }),
    enabled: isDesktop(),
    retry: false,
    staleTime: 0,
  });
}

export function listedServers(configs: readonly ServerConfig[] | undefined): ServerConfig[] {
  return (configs ?? []).filter((config) => config.id !== LOCAL_SERVER_ID);
}

export const serverName = (config: ServerConfig) => config.name || config.id;

// The address a row shows: the URL, or the command and its arguments joined by blanks.
export function serverAddress(config: ServerConfig): string {
  if (config.transport === "stdio") return [config.command ?? "", ...(config.args ?? [])].join(" ").trim();
  return config.url ?? "";
}

export type RowAction = "start" | "stop";

export interface RowError {
  action: RowAction;
  message: string;
}

export function statusLabel(action: RowAction | undefined, connection: McpConnection | undefined, error: RowError | undefined): string {
  if (action === "stop") return translate("停止中");
  if (connection) return [translate("运行中"), translate("· {length} 个工具", { length: connection.tools.length })].join(" ");
  if (action === "start") return translate("启动中");
  if (error?.action === "start") return translate("启动失败");
  return translate("未启动");
}

export function rowErrorText(error: RowError): string {
  return error.action === "stop" ? translate("禁用失败：") + error.message : error.message;
}

export type BatchAction = "enable" | "disable";

// "全部启用" starts what is not connected; "全部禁用" stops what is connected or would start with
// the application.
export function batchTargets(
  action: BatchAction,
  servers: readonly ServerConfig[],
  connected: ReadonlySet<string>,
  startup: ReadonlySet<string>,
): ServerConfig[] {
  return action === "enable" ? servers.filter((s) => !connected.has(s.id)) : servers.filter((s) => connected.has(s.id) || startup.has(s.id));
}

// The main batch button: the running batch's action, else disabling once everything runs (not in
// onboarding), else enabling.
export function mainBatchAction(
  running: BatchAction | null,
  onboarding: boolean,
  servers: readonly ServerConfig[],
  connected: ReadonlySet<string>,
): BatchAction {
  if (running) return running;
  const allConnected = servers.length > 0 && servers.every((s) => connected.has(s.id));
  return !onboarding && allConnected ? "disable" : "enable";
}

export function isOruvoEndpoint(url: string | null | undefined): boolean {
  const trimmed = (url ?? "").trim();
  return trimmed === ORUVO_MCP_URL || trimmed === `${ORUVO_MCP_URL}/`;
}

export const CREDENTIAL_URL_TEXT = "获取 Key 链接必须是有效的 HTTP 或 HTTPS 网址，且不能包含用户名或密码。";

// A link that may be opened for getting a key: http or https with a host, no user name or
// password, no blanks or backslashes.
export function validCredentialUrl(text: string): boolean {
  if (/[\s\\]/.test(text)) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "" && url.username === "" && url.password === "";
}

// The editor keeps the fields of both transports, so switching back and forth loses nothing.
export interface EditorDraft {
  name: string;
  description: string;
  transport: "stdio" | "streamable_http";
  url: string;
  bearer: string;
  command: string;
  argsText: string;
  envText: string;
  credentialUrl: string;
}

export function newServerConfig(now: number = Date.now()): ServerConfig {
  return {
    id: `custom_${now}`,
    name: translate("自定义 MCP"),
    transport: "streamable_http",
    command: null,
    args: [],
    url: "https://",
    env_secret_refs: {},
    bearer_secret_ref: null,
    credential_url: null,
    enabled: false,
    builtin: false,
  };
}

export function draftFromConfig(config: ServerConfig): EditorDraft {
  return {
    name: config.name ?? "",
    description: config.description ?? "",
    transport: config.transport,
    url: config.url ?? "",
    bearer: config.bearer_secret_ref ?? "",
    command: config.command ?? "",
    argsText: (config.args ?? []).join("\n"),
    envText: JSON.stringify(config.env_secret_refs ?? {}, null, 2),
    credentialUrl: config.credential_url ?? "",
  };
}

export type DraftResult = { ok: true; config: ServerConfig } | { ok: false; error: string };

// The record to send: only the fields of the chosen transport, a trimmed description or null,
// and a credential link that passed the check. A failure names what is wrong.
export function configFromDraft(base: ServerConfig, draft: EditorDraft): DraftResult {
  const link = draft.credentialUrl.trim();
  if (link !== "" && !validCredentialUrl(link)) return { ok: false, error: translate(CREDENTIAL_URL_TEXT) };
  const description = draft.description.trim();
  const common = {
    id: base.id,
    name: draft.name.trim(),
    description: description === "" ? null : description,
    credential_url: link === "" ? null : link,
    enabled: base.enabled,
    builtin: base.builtin,
    plugin_slug: base.plugin_slug ?? null,
  };
  if (draft.transport === "stdio") {
    let refs: Record<string, string>;
    try {
      refs = draft.envText.trim() === "" ? {} : (JSON.parse(draft.envText) as Record<string, string>);
    } catch (failure) {
      return { ok: false, error: failure instanceof Error ? failure.message : String(failure) };
    }
    return {
      ok: true,
      config: {
        ...common,
        transport: "stdio",
        command: draft.command.trim(),
        args: draft.argsText
          .split("\n")
          .map((line) => line.replace(/\r$/, ""))
          .filter((line) => line !== ""),
        url: null,
        env_secret_refs: refs,
        bearer_secret_ref: null,
      },
    };
  }
  const bearer = draft.bearer.trim();
  return {
    ok: true,
    config: {
      ...common,
      transport: "streamable_http",
      command: null,
      args: [],
      url: draft.url.trim(),
      env_secret_refs: {},
      bearer_secret_ref: bearer === "" ? null : bearer,
    },
  };
}

export interface CredentialField {
  ref: string;
  label: string;
}

// One field per distinct secret reference: the bearer reference first, then the environment
// references by variable name; variables sharing a reference share its field.
export function credentialFields(config: ServerConfig): CredentialField[] {
  const fields: { ref: string; labels: string[] }[] = [];
  const add = (ref: string, label: string) => {
    const existing = fields.find((f) => f.ref === ref);
    if (existing) existing.labels.push(label);
    else fields.push({ ref, labels: [label] });
  };
  if (config.bearer_secret_ref) add(config.bearer_secret_ref, isOruvoEndpoint(config.url) ? "Oruvo API Key" : translate("Bearer 密钥"));
  const refs = config.env_secret_refs ?? {};
  for (const name of Object.keys(refs).sort()) add(refs[name], name);
  return fields.map((f) => ({ ref: f.ref, label: f.labels.join(" / ") }));
}

export function needsCredentials(config: ServerConfig): boolean {
  return !!config.bearer_secret_ref || Object.keys(config.env_secret_refs ?? {}).length > 0;
}
