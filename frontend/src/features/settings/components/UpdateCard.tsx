// The application update card: what the updater reports, read again every second while it checks
// or downloads, and a check on request.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw } from "lucide-react";
import { useState } from "react";
import { ErrorPanel, Spinner } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { isDesktop } from "../../../shared/lib/ipc";

export const UPDATE_STATUS_KEY = ["app-update-status"] as const;
export const UPDATE_POLL_MS = 1000;

export type UpdateState = "idle" | "checking" | "downloading" | "ready" | "upToDate" | "error" | "unsupported";

export interface UpdateStatus {
  status?: UpdateState | null;
  version?: string | null;
  message?: string | null;
}

const busyStates: ReadonlySet<unknown> = new Set(["checking", "downloading"]);

export function updatePollInterval(status: UpdateStatus | undefined): number | false {
  return busyStates.has(status?.status) ? UPDATE_POLL_MS : false;
}

export function updateCheckDisabled(status: UpdateStatus | undefined): boolean {
  return busyStates.has(status?.status) || status?.status === "ready" || status?.status === "unsupported";
}

export function updateStatusText(status: UpdateStatus | undefined): string {
  const version = status?.version ? ` ${status.version}` : "";
  // The updater's messages are its few fixed texts: shown in the user's language.
  const message = status?.message?.trim() ? translate(status.message) : null;
  switch (status?.status) {
    case "checking":
      return translate("正在检查更新…");
    case "downloading":
      return translate("正在后台下载新版本{version}…", { version });
    case "ready":
      return translate("新版本{version} 已下载，关闭程序后将自动安装。", { version });
    case "upToDate":
      return translate("当前已是最新版本。");
    case "error":
      return message ?? translate("检查更新失败，请稍后重试。");
    case "unsupported":
      return message ?? translate("当前安装方式不支持自动更新。");
    default:
      return translate("启动时自动检查并下载新版本，关闭程序后安装。");
  }
}

export function UpdateCard() {
  const client = useQueryClient();
  const desktop = isDesktop();
  const status = useQuery<UpdateStatus>({
    queryKey: UPDATE_STATUS_KEY,
    queryFn: () => invokeCommand<UpdateStatus>("get_app_update_status"),
    enabled: desktop,
    retry: false,
    staleTime: 0,
    refetchInterval: (query) => updatePollInterval(query.state.data),
  });
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState<unknown>(null);

  const check = async () => {
    setChecking(true);
    setCheckError(null);
    try {
      await client.cancelQueries({ queryKey: UPDATE_STATUS_KEY });
      client.setQueryData(UPDATE_STATUS_KEY, await invokeCommand<UpdateStatus>("check_app_update"));
    } catch (failure) {
      setCheckError(failure);
    } finally {
      setChecking(false);
    }
  };

  const text = desktop ? updateStatusText(status.data) : translate("请在桌面应用中检查更新。");
  return (
    <section className="card" aria-labelledby="update-title">
      <h2 id="update-title" className="card-title">
        {translate("应用更新")}
      </h2>
      <p className="card-description" role="status">
        {text}
      </p>
      <ErrorPanel error={checkError ?? status.error} />
      <div className="button-row">
        <button
          type="button"
          className="button button-outline"
          disabled={!desktop || checking || updateCheckDisabled(status.data)}
          onClick={() => void check()}
        >
          {checking ? <Spinner /> : <RefreshCw aria-hidden />}
          {translate("检查更新")}
        </button>
      </div>
    </section>
  );
}
