// The local tools card: the program's own MCP server for outside agents. Opening it asks first;
// it then starts again with the application until it is stopped by hand.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { ErrorPanel, MonoText, Spinner, ToneBadge } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { isDesktop } from "../../../shared/lib/ipc";
import { LOCAL_MCP_START_CONFIRMATION } from "../localMcp";
import { notify, type Wording } from "../../../shared/stores/notices";
import { MCP_KEY, MCP_LOCAL_KEY, useLocalServerStatus, type LocalServerStatus } from "../mcp";

export function LocalToolsCard() {
  const client = useQueryClient();
  const desktop = isDesktop();
  const status = useLocalServerStatus(true);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const current = status.data;

  const run = async (work: () => Promise<unknown>, done: Wording) => {
    setBusy(true);
    setError(null);
    try {
      const result = await work();
      if (result && typeof result === "object") client.setQueryData<LocalServerStatus>(MCP_LOCAL_KEY, result as LocalServerStatus);
      notify(done);
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(false);
      void client.invalidateQueries({ queryKey: MCP_KEY });
    }
  };

  const start = () => {
    setAsking(false);
    void run(
      () => invokeCommand("mcp_server_start", { confirmation: LOCAL_MCP_START_CONFIRMATION }),
      () => translate("本地工具已开启"),
    );
  };

  const badge = current?.stopping ? (
    <ToneBadge tone="warning">{translate("正在等待事务完成")}</ToneBadge>
  ) : current?.running ? (
    <ToneBadge tone="success">{translate("运行中")}</ToneBadge>
  ) : (
    <ToneBadge tone="neutral">{translate("未开启")}</ToneBadge>
  );
  const disabled = !desktop || busy || !current;
  let action = null;
  if (current?.running) {
    action = (
      <button
        type="button"
        className="button button-outline"
        disabled={disabled}
        onClick={() =>
          void run(
            () => invokeCommand("mcp_server_stop"),
            () => translate("本地工具已停止"),
          )
        }
      >
        {busy ? <Spinner /> : null}
        {translate("停止工具")}
      </button>
    );
  } else if (current?.startupRequested) {
    action = (
      <button
        type="button"
        className="button button-outline"
        disabled={disabled}
        onClick={() =>
          void run(
            () => invokeCommand("mcp_server_stop"),
            () => translate("已取消本地工具自动启动"),
          )
        }
      >
        {busy ? <Spinner /> : null}
        {translate("取消本地工具自动启动")}
      </button>
    );
  } else if (!current?.stopping) {
    action = (
      <button type="button" className="button button-primary" disabled={disabled} onClick={() => setAsking(true)}>
        {busy ? <Spinner /> : null}
        {translate("开启工具")}
      </button>
    );
  }

  return (
    <section className="mcp-local" aria-labelledby="mcp-local-title">
      <div className="mcp-panel-head">
        <h3 id="mcp-local-title" className="card-title">
          {translate("本地工具")}
        </h3>
        {badge}
      </div>
      <p className="card-description">{translate("让外部 Agent 通过受控工具使用本机的 Velmora。开启后会随应用启动，手动停止即可取消。")}</p>
      {current?.endpoint ? <MonoText className="mcp-local-endpoint">{current.endpoint}</MonoText> : null}
      <ErrorPanel error={status.error ?? error} />
      <div className="button-row">{action}</div>
      {asking ? (
        <ModalFrame
          title={translate("开启本地工具")}
          description={translate(
            "允许持有本机令牌的外部 Agent 调用受控工具。文件写入沿用桌面权限策略，审批只能在桌面完成。开启成功且未手动停止时，下次启动应用会自动尝试开启。",
          )}
          onClose={() => setAsking(false)}
          footer={
            <>
              <button type="button" className="button button-outline" onClick={() => setAsking(false)}>
                {translate("取消")}
              </button>
              <button type="button" className="button button-primary" onClick={start}>
                {translate("开启本地工具")}
              </button>
            </>
          }
        >
          {null}
        </ModalFrame>
      ) : null}
    </section>
  );
}
