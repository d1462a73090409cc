// The composer's way out of a conversion that waits for the MarkItDown server: start the built-in
// server (after the user confirmed its command), then read the waiting documents again.
import { useQueryClient } from "@tanstack/react-query";
import { Play } from "lucide-react";
import { useRef, useState } from "react";
import { startMcpServer, useStdioConfirmation, type McpServerConfig } from "../../../shared/components/mcpStart";
import { ErrorPanel, Spinner } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";

function findMarkItDown(servers: unknown): McpServerConfig | undefined {
  if (!Array.isArray(servers)) return undefined;
  return servers.find(
    (s): s is McpServerConfig => typeof s === "object" && s !== null && s.id === "markitdown" && s.builtin === true && s.transport === "stdio",
  );
}

export function MarkItDownStart({ onStarted, disabled }: { onStarted: () => void; disabled?: boolean }) {
  const client = useQueryClient();
  const { confirm, dialog } = useStdioConfirmation();
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const start = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const server = findMarkItDown(await invokeCommand<unknown>("mcp_list"));
      if (!server) throw new Error(translate("请在「设置 → 工具」中恢复内置 MarkItDown 预设。"));
      if ((await startMcpServer(server, confirm)) === "started") onStarted();
    } catch (failure) {
      setError(failure);
    } finally {
      void client.invalidateQueries({ queryKey: ["mcp"] });
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div className="markitdown-start">
      <button type="button" className="button button-outline" disabled={disabled || busy} onClick={() => void start()}>
        {busy ? <Spinner /> : <Play aria-hidden />}
        {translate("启动 MarkItDown MCP")}
      </button>
      <ErrorPanel error={error} />
      {dialog}
    </div>
  );
}
