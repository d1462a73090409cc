// The last onboarding step: what the guide set up, each value read from the back end.
import type { ReactNode } from "react";
import { MonoText } from "../../shared/components/widgets";
import { GAMES_KEY, type GameRecord } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import type { BootstrapState } from "../../shared/lib/bootstrap";
import { displayPath } from "../../shared/lib/paths";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { useSettings, type AppSettings } from "../settings";

interface Read<T> {
  data?: T;
  isError: boolean;
  isLoading: boolean;
}

function value<T>(read: Read<T>, show: (data: T) => ReactNode): ReactNode {
  if (read.isError) return translate("读取失败");
  if (read.data === undefined) return translate("读取中…");
  return show(read.data);
}

function defaultModelName(settings: AppSettings): string {
  const entry = settings.models.find((model) => model.id === settings.model);
  return entry?.display_name?.trim() || settings.model || translate("尚未配置");
}

export function SummaryStep({ bootstrap }: { bootstrap?: BootstrapState }) {
  const settings = useSettings();
  const connections = useCommandQuery<unknown[]>(["mcp", "connections"], "mcp_connections");
  const games = useCommandQuery<GameRecord[]>([...GAMES_KEY], "list_games");
  const rows: { label: string; value: ReactNode }[] = [
    {
      label: "存储目录",
      value: bootstrap?.dataRoot ? <MonoText>{displayPath(bootstrap.dataRoot)}</MonoText> : translate("读取中…"),
    },
    { label: "默认模型", value: value(settings, defaultModelName) },
    { label: "运行中的工具服务", value: value(connections, (list) => translate("{length} 个", { length: list.length })) },
    { label: "游戏库", value: value(games, (list) => translate("{length} 款游戏", { length: list.length })) },
  ];
  return (
    <dl className="summary-list">
      {rows.map((row) => (
        <div key={row.label} className="summary-row">
          <dt>{translate(row.label)}</dt>
          <dd>{row.value}</dd>
        </div>
      ))}
    </dl>
  );
}
