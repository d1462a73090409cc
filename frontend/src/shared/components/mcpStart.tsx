// Starting an MCP server from a page. A stdio server runs a program with the user's rights, so it
// starts only after the user has seen its command and arguments and confirmed them; only then is
// the back end told that the start was accepted unsandboxed.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { translate } from "../i18n/translate";
import { invokeCommand } from "../lib/invoke";
import { ModalFrame } from "./ModalFrame";
import { withPathBreaks } from "./widgets";

export interface McpServerConfig {
  id: string;
  name?: string;
  transport: string;
  command?: string | null;
  args?: string[] | null;
  enabled: boolean;
  builtin?: boolean;
  plugin_slug?: string | null;
  [key: string]: unknown;
}

export type ConfirmStdio = (config: McpServerConfig) => Promise<boolean>;

export type StartOutcome = "started" | "declined";

// Stores a disabled server enabled first (unless an adapter package supplies it), then connects
// it. A stdio server that the user does not confirm is neither stored nor connected.
export async function startMcpServer(config: McpServerConfig, confirmStdio: ConfirmStdio): Promise<StartOutcome> {
  const stdio = config.transport === "stdio";
  if (stdio && !(await confirmStdio(config))) return "declined";
  const enabled: McpServerConfig = { ...config, enabled: true };
  if (!config.enabled && !config.plugin_slug) await invokeCommand("mcp_update", { config: enabled });
  await invokeCommand("mcp_connect", { expectedConfig: enabled, acceptsUnsandboxedStdio: stdio });
  return "started";
}

interface Pending {
  config: McpServerConfig;
  answer: (confirmed: boolean) => void;
}

// The confirmation of a stdio start as a dialog: `confirm` opens it and settles when the user
// decides; `dialog` is to be rendered by the page.
export function useStdioConfirmation(): { confirm: ConfirmStdio; dialog: ReactNode } {
  const [pending, setPending] = useState<Pending | null>(null);
  const pendingRef = useRef<Pending | null>(null);
  const confirm = useCallback<ConfirmStdio>(
    (config) =>
      new Promise<boolean>((resolve) => {
        pendingRef.current?.answer(false);
        const entry: Pending = {
          config,
          answer: (confirmed) => {
            if (pendingRef.current === entry) pendingRef.current = null;
            setPending((current) => (current === entry ? null : current));
            resolve(confirmed);
          },
        };
        pendingRef.current = entry;
        setPending(entry);
      }),
    [],
  );
  const close = useCallback(() => pendingRef.current?.answer(false), []);
  const dialog = pending ? (
    <ModalFrame
      title={translate("启动本地 MCP 服务？")}
      description={translate("该服务将以当前用户权限运行以下程序：")}
      onClose={close}
      footer={
        <>
          <button type="button" className="button button-outline" onClick={() => pending.answer(false)}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" onClick={() => pending.answer(true)}>
            {translate("启动")}
          </button>
        </>
      }
    >
      <p className="mcp-confirm-name">{pending.config.name || pending.config.id}</p>
      <dl className="mcp-confirm-command">
        <dt>{translate("命令")}</dt>
        <dd className="mono">{withPathBreaks(pending.config.command ?? "")}</dd>
        <dt>{translate("参数")}</dt>
        <dd>
          <ol>
            {(pending.config.args ?? []).map((arg, index) => (
              <li key={index} className="mono">
                {withPathBreaks(arg)}
              </li>
            ))}
          </ol>
        </dd>
      </dl>
    </ModalFrame>
  ) : null;
  return { confirm, dialog };
}
