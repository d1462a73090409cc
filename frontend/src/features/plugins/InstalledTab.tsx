// Installed adapter packages: the searchable table and the panel of the selected package.
import { useQueryClient } from "@tanstack/react-query";
import { Bot, Cloud, Package, Send } from "lucide-react";
import { useState } from "react";
import { CoverImage } from "../../shared/components/CoverImage";
import { EmptyState, ErrorPanel, LoadingStatus, MonoText, Spinner, ToneBadge, withKoreanWords } from "../../shared/components/widgets";
import { MCP_KEY, SKILLS_KEY, usePluginChanges } from "./pluginChanges";
import { PLUGINS_KEY, type InstalledPlugin } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { formatDateTime } from "../../shared/lib/format";
import { invokeCommand } from "../../shared/lib/invoke";
import { displayPath } from "../../shared/lib/paths";
import { shellStore } from "../../shared/stores/shellStore";
import { sourceLabel } from "./api";
import { SkillDialog } from "./SkillDialog";

interface InstalledTabProps {
  plugins: InstalledPlugin[] | undefined;
  loading: boolean;
  catalogueSlugs: Set<string>;
  writable: boolean;
  busy: boolean;
  onBrowse: () => void;
  onPublish: (slug: string) => void;
}

function DetailPanel({
  plugin,
  source,
  writable,
  busy,
  onPublish,
}: {
  plugin: InstalledPlugin;
  source: string;
  writable: boolean;
  busy: boolean;
  onPublish: (slug: string) => void;
}) {
  const client = useQueryClient();
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [skillOpen, setSkillOpen] = useState(false);
  const servers = plugin.mcpServerNames ?? [];

  const setEnabled = async (enabled: boolean) => {
    if (switching) return;
    setSwitching(true);
    setError(null);
    try {
      const updated = await invokeCommand<InstalledPlugin>("set_plugin_enabled", { slug: plugin.slug, enabled });
      client.setQueryData<InstalledPlugin[]>(PLUGINS_KEY, (old) => old?.map((p) => (p.slug === updated.slug ? updated : p)));
      void client.invalidateQueries({ queryKey: PLUGINS_KEY });
      void client.invalidateQueries({ queryKey: SKILLS_KEY });
      void client.invalidateQueries({ queryKey: MCP_KEY });
    } catch (failure) {
      setError(failure);
    } finally {
      setSwitching(false);
    }
  };

  return (
    <aside className="card plugin-detail" aria-label={translate("适配包详情")}>
      <h3 className="card-title value-text">{withKoreanWords(plugin.name)}</h3>
      <CoverImage name={plugin.name} url={plugin.coverUrl} />
      <dl className="facts">
        <dt>{translate("标识")}</dt>
        <dd>
          <MonoText>{plugin.slug}</MonoText>
        </dd>
        <dt>{translate("游戏")}</dt>
        <dd>{plugin.gameName ?? "—"}</dd>
        <dt>{translate("版本")}</dt>
        <dd>{plugin.version}</dd>
        <dt>{translate("更新时间")}</dt>
        <dd>{plugin.updatedAt ? formatDateTime(plugin.updatedAt) : "—"}</dd>
        <dt>{translate("来源")}</dt>
        <dd>{translate(source)}</dd>
        <dt>{translate("安装目录")}</dt>
        <dd>
          <MonoText>{plugin.installPath ? displayPath(plugin.installPath) : "—"}</MonoText>
        </dd>
      </dl>
      <label className="check-row">
        <button
          type="button"
          role="switch"
          aria-checked={plugin.enabled}
          aria-label={translate("启用适配包")}
          className="switch"
          disabled={!writable || busy || switching}
          onClick={() => void setEnabled(!plugin.enabled)}
        >
          <span className="switch-thumb" aria-hidden />
        </button>
        <span aria-hidden>{translate("启用适配包")}</span>
        {switching ? <Spinner /> : null}
      </label>
      <ErrorPanel error={error} />
      <h4>{translate("游戏 Skill")}</h4>
      {plugin.description ? <p className="muted">{withKoreanWords(plugin.description, "layout")}</p> : null}
      {plugin.validated ? (
        <button type="button" className="button button-outline" onClick={() => setSkillOpen(true)}>
          {translate("查看游戏 Skill")}
        </button>
      ) : null}
      {servers.length > 0 ? (
        <>
          <h4>{translate("工具")}</h4>
          <ul className="summary-list">
            {servers.map((name) => (
              <li key={name} className="value-text">
                {withKoreanWords(name)}
              </li>
            ))}
          </ul>
          <p className="field-help">
            {plugin.enabled ? translate("可在「设置 → 工具」中配置凭据和启动连接。") : translate("启用适配包后，可在「设置 → 工具」中启动连接。")}
          </p>
        </>
      ) : null}
      <div className="card-actions">
        {plugin.validated && plugin.source === "external" ? (
          <button type="button" className="button button-outline" disabled={!writable || busy} onClick={() => onPublish(plugin.slug)}>
            <Send aria-hidden />
            {translate("发布插件")}
          </button>
        ) : null}
        <button
          type="button"
          className="button button-outline"
          disabled={!writable || busy || !plugin.validated}
          onClick={() => shellStore.startAdapterChat({ name: plugin.name, slug: plugin.slug })}
        >
          <Bot aria-hidden />
          {translate("用 Agent 修改")}
        </button>
      </div>
      {skillOpen ? <SkillDialog plugin={plugin} onClose={() => setSkillOpen(false)} /> : null}
    </aside>
  );
}

export function InstalledTab({ plugins, loading, catalogueSlugs, writable, busy, onBrowse, onPublish }: InstalledTabProps) {
  const changes = usePluginChanges();
  const [search, setSearch] = useState("");
  const [selectedSlug, setSelectedSlug] = useState<string | null>(null);
  const list = plugins ?? [];
  const needle = search.trim().toLowerCase();
  const shown = list.filter((p) => !needle || [p.name, p.gameName ?? "", p.slug].join(" ").toLowerCase().includes(needle));
  // A removed package leaves the list, and with it the selection.
  const selected = list.find((p) => p.slug === selectedSlug) ?? null;

  let table;
  if (loading) table = <LoadingStatus text={translate("正在读取适配包…")} />;
  else if (list.length === 0)
    table = (
      <EmptyState
        icon={<Package aria-hidden />}
        title={translate("暂无已安装适配包")}
        action={
          <button type="button" className="button button-outline" onClick={onBrowse}>
            <Cloud aria-hidden />
            {translate("浏览云端插件")}
          </button>
        }
      />
    );
  else if (shown.length === 0) table = <EmptyState icon={<Package aria-hidden />} title={translate("没有匹配的适配包")} />;
  else
    table = (
      <table className="data-table">
        <thead>
          <tr>
            <th>{translate("插件")}</th>
            <th>{translate("版本")}</th>
            <th>{translate("更新时间")}</th>
            <th>{translate("来源")}</th>
            <th>{translate("验证")}</th>
            <th>{translate("状态")}</th>
            <th>{translate("操作")}</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((plugin) => {
            const removing = changes.pending?.action === "remove" && changes.pending.slug === plugin.slug;
            return (
              <tr
                key={plugin.slug}
                className={plugin.slug === selectedSlug ? "is-selected" : undefined}
                aria-selected={plugin.slug === selectedSlug}
                onClick={() => setSelectedSlug(plugin.slug)}
              >
                <td className="cell-long">
                  <button type="button" className="row-expand" onClick={() => setSelectedSlug(plugin.slug)}>
                    <span className="value-text">{withKoreanWords(plugin.name)}</span>
                  </button>
                  {plugin.gameName ? <span className="muted">{plugin.gameName}</span> : null}
                </td>
                <td className="mono nowrap">{plugin.version}</td>
                <td className="nowrap">{plugin.updatedAt ? formatDateTime(plugin.updatedAt) : "—"}</td>
                <td className="nowrap">{translate(sourceLabel(plugin, catalogueSlugs))}</td>
                <td>
                  <ToneBadge tone={plugin.validated ? "success" : "warning"}>{plugin.validated ? translate("已验证") : translate("未验证")}</ToneBadge>
                </td>
                <td>
                  <ToneBadge tone={plugin.enabled && plugin.validated ? "success" : "neutral"}>
                    {plugin.enabled ? translate("已启用") : translate("已停用")}
                  </ToneBadge>
                </td>
                <td>
                  <button
                    type="button"
                    className="button button-ghost"
                    disabled={plugin.source !== "external" || !writable || busy || changes.running}
                    onClick={(event) => {
                      event.stopPropagation();
                      void changes.remove(plugin);
                    }}
                  >
                    {removing ? <Spinner /> : null}
                    {removing ? translate("移除中…") : translate("移除")}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    );

  const failedRemoval = changes.failed?.action === "remove" ? changes.failed.error : null;
  return (
    <div className="plugins-installed">
      <div className="plugins-list">
        <div className="toolbar">
          <input
            className="input"
            type="search"
            aria-label={translate("搜索适配包…")}
            placeholder={translate("搜索适配包…")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <ErrorPanel error={failedRemoval} />
        {table}
      </div>
      {selected ? (
        <DetailPanel plugin={selected} source={sourceLabel(selected, catalogueSlugs)} writable={writable} busy={busy} onPublish={onPublish} />
      ) : (
        <aside className="card plugin-detail" aria-label={translate("适配包详情")}>
          <h3 className="card-title">{translate("适配包详情")}</h3>
          <p className="muted">{translate("未选择适配包")}</p>
        </aside>
      )}
    </div>
  );
}
