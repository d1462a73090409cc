// The editor of one MCP connection: name, description, transport with the fields of each, the
// credential link, and the removal of a stored connection. Only the fields of the chosen
// transport are sent.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { ErrorPanel, Spinner } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { configFromDraft, draftFromConfig, isOruvoEndpoint, MCP_KEY, serverName, type EditorDraft, type ServerConfig } from "../mcp";

export function McpEditor({
  config,
  isNew,
  onClose,
  onDone,
}: {
  config: ServerConfig;
  isNew: boolean;
  onClose: () => void;
  onDone: (id: string) => void;
}) {
  const client = useQueryClient();
  const [draft, setDraft] = useState<EditorDraft>(() => draftFromConfig(config));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [removing, setRemoving] = useState(false);
  const edit = (patch: Partial<EditorDraft>) => setDraft((current) => ({ ...current, ...patch }));

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(failure);
      setBusy(false);
      return;
    }
    void client.invalidateQueries({ queryKey: MCP_KEY });
    onDone(config.id);
  };

  const save = () => {
    const result = configFromDraft(config, draft);
    if (!result.ok) {
      setError(result.error);
      return;
    }
    void run(() => invokeCommand(isNew ? "mcp_create" : "mcp_update", { config: result.config }));
  };

  const oruvo = isOruvoEndpoint(draft.url);
  const footer = removing ? (
    <>
      <button type="button" className="button button-outline" disabled={busy} onClick={() => setRemoving(false)}>
        {translate("取消")}
      </button>
      <button
        type="button"
        className="button button-destructive"
        disabled={busy}
        onClick={() => void run(() => invokeCommand("mcp_remove", { id: config.id }))}
      >
        {busy ? <Spinner /> : null}
        {translate("确认移除")}
      </button>
    </>
  ) : (
    <>
      {isNew ? null : (
        <button type="button" className="button button-ghost" disabled={busy} onClick={() => setRemoving(true)}>
          {translate("移除配置")}
        </button>
      )}
      <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
        {translate("取消")}
      </button>
      <button type="button" className="button button-primary" disabled={busy} onClick={save}>
        {busy ? <Spinner /> : null}
        {translate("保存")}
      </button>
    </>
  );

  return (
    <ModalFrame
      title={isNew ? translate("添加 MCP 连接") : translate("编辑 MCP 连接")}
      onClose={onClose}
      busy={busy ? (removing ? translate("正在移除…") : translate("正在保存…")) : null}
      failed={error !== null}
      footer={footer}
    >
      {removing ? (
        <p className="warning-text">{translate("移除 {name} 的连接配置并断开连接。本地加密凭据仍会保留。", { name: serverName(config) })}</p>
      ) : (
        <div className="form-stack mcp-editor">
          <div className="field">
            <label htmlFor="mcp-name" className="field-label">
              {translate("名称")}
            </label>
            <input id="mcp-name" className="input" value={draft.name} onChange={(e) => edit({ name: e.target.value })} />
          </div>
          <div className="field">
            <label htmlFor="mcp-description" className="field-label">
              {translate("描述（可选）")}
            </label>
            <input id="mcp-description" className="input" value={draft.description} onChange={(e) => edit({ description: e.target.value })} />
          </div>
          <div className="field">
            <label htmlFor="mcp-transport" className="field-label">
              {translate("传输")}
            </label>
            <select
              id="mcp-transport"
              className="select"
              value={draft.transport}
              onChange={(e) => edit({ transport: e.target.value as EditorDraft["transport"] })}
            >
              <option value="streamable_http">Streamable HTTP</option>
              <option value="stdio">stdio</option>
            </select>
          </div>
          {draft.transport === "streamable_http" ? (
            <>
              <div className="field">
                <label htmlFor="mcp-url" className="field-label">
                  URL
                </label>
                <input id="mcp-url" className="input mono" value={draft.url} onChange={(e) => edit({ url: e.target.value })} />
              </div>
              <div className="field">
                <label htmlFor="mcp-bearer" className="field-label">
                  {oruvo ? translate("Oruvo API Key 引用") : translate("Bearer 密钥引用")}
                </label>
                <input
                  id="mcp-bearer"
                  className="input mono"
                  placeholder="mcp.custom.api_key"
                  value={draft.bearer}
                  onChange={(e) => edit({ bearer: e.target.value })}
                />
                {oruvo ? <p className="field-help">{translate("留空可匿名连接。")}</p> : null}
              </div>
            </>
          ) : (
            <>
              <div className="field">
                <label htmlFor="mcp-command" className="field-label">
                  {translate("命令")}
                </label>
                <input id="mcp-command" className="input mono" value={draft.command} onChange={(e) => edit({ command: e.target.value })} />
              </div>
              <div className="field">
                <label htmlFor="mcp-args" className="field-label">
                  {translate("参数，每行一项")}
                </label>
                <textarea id="mcp-args" className="input mono" rows={3} value={draft.argsText} onChange={(e) => edit({ argsText: e.target.value })} />
              </div>
              <div className="field">
                <label htmlFor="mcp-env" className="field-label">
                  {translate("环境变量与密钥引用 JSON")}
                </label>
                <textarea id="mcp-env" className="input mono" rows={4} value={draft.envText} onChange={(e) => edit({ envText: e.target.value })} />
              </div>
            </>
          )}
          <div className="field">
            <label htmlFor="mcp-credential-url" className="field-label">
              {translate("获取 Key 链接（可选）")}
            </label>
            <input
              id="mcp-credential-url"
              className="input mono"
              placeholder="https://example.com/account/api-keys"
              value={draft.credentialUrl}
              onChange={(e) => edit({ credentialUrl: e.target.value })}
            />
          </div>
        </div>
      )}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
