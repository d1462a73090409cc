// The credentials of one MCP server: one password field per distinct secret reference with its
// stored state. Values are stored one by one in order; the first failure stops the save and names
// its field.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { Spinner, Value } from "../../../shared/components/widgets";
import { errorText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { notify } from "../../../shared/stores/notices";
import { credentialFields, credentialStatusKey, serverName, useCredentialStatus, validCredentialUrl, type ServerConfig } from "../mcp";

function openLink(url: string) {
  invokeCommand("plugin:opener|open_url", { url }).catch((failure: unknown) => notify(() => errorText(failure), "error"));
}

export function McpCredentialsDialog({ config, onClose }: { config: ServerConfig; onClose: () => void }) {
  const client = useQueryClient();
  const fields = credentialFields(config);
  const status = useCredentialStatus(config.id);
  const [values, setValues] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const link = config.credential_url?.trim() ?? "";

  const stateOf = (ref: string) => {
    if (status.isError) return translate("无法读取配置状态");
    if (!status.data) return translate("正在检查配置状态…");
    return status.data[ref] ? translate("已配置") : translate("未配置");
  };

  const save = async () => {
    setBusy(true);
    setError(null);
    let stored = false;
    try {
      for (const field of fields) {
        const value = values[field.ref] ?? "";
        if (value === "") continue;
        try {
          await invokeCommand("set_secret", { key: field.ref, value });
        } catch (failure) {
          setError(translate("{label} 保存失败：{value2}", { label: field.label, value2: errorText(failure) }));
          return;
        }
        stored = true;
        setValues((current) => ({ ...current, [field.ref]: "" }));
      }
    } finally {
      if (stored) void client.invalidateQueries({ queryKey: credentialStatusKey(config.id) });
      setBusy(false);
    }
    notify(() => translate("MCP 凭据已保存"), "success");
    onClose();
  };

  const entered = fields.some((field) => (values[field.ref] ?? "") !== "");
  return (
    <ModalFrame
      title={translate("配置 MCP 凭据")}
      description={serverName(config)}
      onClose={onClose}
      busy={busy ? translate("正在保存…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" disabled={busy || !entered} onClick={() => void save()}>
            {busy ? <Spinner /> : null}
            {translate("保存")}
          </button>
        </>
      }
    >
      <div className="form-stack">
        <p className="field-help">{translate("凭据仅在本机加密保存。输入新值可替换已保存的凭据。")}</p>
        {fields.map((field, index) => (
          <div key={field.ref} className="field">
            <div className="field-heading">
              <label htmlFor={`mcp-secret-${index}`} className="field-label">
                <Value text={field.label} />
              </label>
              <span className="muted" data-credential-ref={field.ref}>
                {stateOf(field.ref)}
              </span>
            </div>
            <input
              id={`mcp-secret-${index}`}
              type="password"
              className="input"
              autoComplete="off"
              value={values[field.ref] ?? ""}
              onChange={(e) => setValues((current) => ({ ...current, [field.ref]: e.target.value }))}
            />
            {index === 0 && link !== "" && validCredentialUrl(link) ? (
              <a
                href={link}
                className="field-link"
                onClick={(event) => {
                  event.preventDefault();
                  openLink(link);
                }}
              >
                {translate("获取 Key")}
              </a>
            ) : null}
          </div>
        ))}
        {error ? (
          <p role="alert" className="field-error">
            {error}
          </p>
        ) : null}
      </div>
    </ModalFrame>
  );
}
