// The cloud catalogue of manager plug-ins: search, one card per plug-in, its detail view, and the
// install action. Inside the adapter dialog an installed entry offers to go back and select it.
import { ArrowLeft, Cloud, Download, RefreshCw, Search, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { CoverImage } from "../../shared/components/CoverImage";
import { Markdown } from "../../shared/components/Markdown";
import {
  EmptyState,
  ErrorPanel,
  LoadingStatus,
  MonoText,
  Spinner,
  ToneBadge,
  withKoreanWords,
  withPathBreaks,
  Value,
} from "../../shared/components/widgets";
import { PLUGINS_KEY, type InstalledPlugin } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { isDesktop } from "../../shared/lib/ipc";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { plainValue } from "../../shared/lib/hiddenCharacters";
import { byIndex, useWindowedList } from "../../shared/lib/useWindowedList";
import { boxSpacer, windowRows } from "../../shared/components/WindowSpacer";
import {
  displayKey,
  filterCatalogue,
  MAX_QUERY_LENGTH,
  pluginLine,
  previewKey,
  steamLine,
  useCatalogue,
  versionNote,
  type CatalogueGame,
  type CataloguePlugin,
  type CataloguePreview,
} from "./catalog";
import { usePluginChanges } from "./pluginChanges";

interface BrowserProps {
  writable: boolean;
  initialQuery?: string;
  // With it, the browser is the adapter dialog's cloud search.
  onReturn?: (slug: string) => void;
}

interface Entry {
  game: CatalogueGame;
  plugin: CataloguePlugin;
}

// Becomes true once the element has been on screen; where the page cannot tell, at once.
function useSeen<T extends Element>() {
  const ref = useRef<T>(null);
  const [seen, setSeen] = useState(typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (seen || !ref.current) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setSeen(true);
        observer.disconnect();
      }
    });
    observer.observe(ref.current);
    return () => observer.disconnect();
  }, [seen]);
  return { ref, seen };
}

function CardCover({ releaseId, name }: { releaseId: string; name: string }) {
  const { ref, seen } = useSeen<HTMLDivElement>();
  const display = useCommandQuery<{ coverUrl?: string | null }>(displayKey(releaseId), "get_manager_plugin_display", { releaseId }, seen);
  return (
    <div ref={ref} className="catalogue-cover">
      <CoverImage name={name} url={display.data?.coverUrl} decorative />
    </div>
  );
}

function EntryAction({
  entry,
  installed,
  installedLoaded,
  writable,
  onReturn,
}: {
  entry: Entry;
  installed: InstalledPlugin | undefined;
  installedLoaded: boolean;
  writable: boolean;
  onReturn?: (slug: string) => void;
}) {
  const changes = usePluginChanges();
  const { plugin } = entry;
  if (installed) {
    const note = versionNote(installed.version, plugin.version);
    return (
      <div className="catalogue-action">
        <ToneBadge tone="success">{translate("已安装")}</ToneBadge>
        {note ? <span className="field-help">{note}</span> : null}
        {onReturn ? (
          <button type="button" className="button button-primary" onClick={() => onReturn(installed.slug)}>
            {translate("返回并选择此适配包")}
          </button>
        ) : null}
      </div>
    );
  }
  const installing = changes.pending?.action === "install" && changes.pending.releaseId === plugin.releaseId;
  const failed = changes.failed?.action === "install" && changes.failed.releaseId === plugin.releaseId ? changes.failed.error : null;
  return (
    <div className="catalogue-action">
      <button
        type="button"
        className="button button-primary"
        disabled={!writable || !installedLoaded || changes.running}
        onClick={() => void changes.install(plugin)}
      >
        {installing ? <Spinner /> : <Download aria-hidden />}
        {installing ? translate("安装中…") : translate("安装")}
      </button>
      <ErrorPanel error={failed} />
    </div>
  );
}

function CatalogueDetail({ entry, onBack, action }: { entry: Entry; onBack: () => void; action: ReactNode }) {
  const { plugin } = entry;
  const preview = useCommandQuery<CataloguePreview>(previewKey(plugin.id, plugin.releaseId), "preview_manager_plugin", {
    pluginId: plugin.id,
    releaseId: plugin.releaseId,
  });
  const data = preview.data;
  return (
    <section className="catalogue-detail" aria-label={plugin.name}>
      <button type="button" className="button button-ghost" onClick={onBack}>
        <ArrowLeft aria-hidden />
        {translate("返回目录")}
      </button>
      <h3 className="card-title value-text">{withKoreanWords(plugin.name)}</h3>
      <p className="card-description">{pluginLine(plugin)}</p>
      {preview.isPending ? <LoadingStatus text={translate("正在读取版本文件…")} /> : null}
      {preview.isError ? (
        <>
          <ErrorPanel error={preview.error} />
          <button type="button" className="button button-outline" onClick={() => void preview.refetch()}>
            <RefreshCw aria-hidden />
            {translate("重试预览")}
          </button>
        </>
      ) : null}
      {data ? (
        <>
          <dl className="facts">
            <dt>{translate("游戏")}</dt>
            <dd>{data.gameName}</dd>
            <dt>{translate("来源")}</dt>
            <dd>{data.source}</dd>
            <dt>{translate("适配包")}</dt>
            <dd>
              <MonoText>{data.plugin.slug}</MonoText>
            </dd>
            <dt>{translate("发布 ID")}</dt>
            <dd>
              <MonoText>{String(data.plugin.releaseId)}</MonoText>
            </dd>
          </dl>
          <div className="catalogue-cover">
            <CoverImage name={data.plugin.name} url={data.display?.coverUrl} />
          </div>
          {data.display?.description ? <Markdown text={data.display.description} /> : null}
          {data.plugin.description ? <p className="catalogue-description">{withKoreanWords(data.plugin.description, "layout")}</p> : null}
          <h4>{translate("声明的 MCP 服务")}</h4>
          {data.mcpServers.length === 0 ? (
            <p className="muted">{translate("此版本未声明 MCP 服务。")}</p>
          ) : (
            <ul className="summary-list">
              {data.mcpServers.map((server) => (
                <li key={server.id}>
                  <span>
                    <Value text={server.name} />
                    {` · ${server.transport}`}
                  </span>{" "}
                  <MonoText>
                    {server.command ? [server.command, ...(server.args ?? []).map((a) => JSON.stringify(a))].join(" ") : (server.url ?? "")}
                  </MonoText>
                </li>
              ))}
            </ul>
          )}
          <details>
            <summary>{translate("{name} 原文", { name: "adapter.json" })}</summary>
            <pre className="mono file-text">{data.adapterJson}</pre>
          </details>
          <details>
            <summary>{translate("{name} 原文", { name: "SKILL.md" })}</summary>
            <pre className="mono file-text">{data.skillMarkdown}</pre>
          </details>
        </>
      ) : null}
      {action}
    </section>
  );
}

// The room between two cards and between two rows of them (the stylesheet's 1rem).
const CARD_GAP = 16;
// The narrowest a card may be (the stylesheet's 15rem).
const CARD_MIN_REM = 15;

// How many columns of cards the grid lays out at the box's width, following its resizes.
function useGridColumns(box: HTMLElement | null): number {
  const [columns, setColumns] = useState(1);
  useEffect(() => {
    if (!box) return;
    const measure = () => {
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
      setColumns(Math.max(1, Math.floor((box.clientWidth + CARD_GAP) / (CARD_MIN_REM * rem + CARD_GAP))));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [box]);
  return columns;
}

export function CatalogueBrowser({ writable, initialQuery = "", onReturn }: BrowserProps) {
  const desktop = isDesktop();
  const [query, setQuery] = useState(initialQuery.slice(0, MAX_QUERY_LENGTH));
  const [detail, setDetail] = useState<Entry | null>(null);
  // The list stays as it is while a detail view is open.
  const catalogue = useCatalogue(!detail);
  const installed = useCommandQuery<InstalledPlugin[]>(PLUGINS_KEY, "list_plugins");
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (onReturn) searchRef.current?.focus();
  }, [onReturn]);

  const installedBySlug = new Map((installed.data ?? []).map((p) => [p.slug, p]));
  const action = (entry: Entry) => (
    <EntryAction
      entry={entry}
      installed={installedBySlug.get(entry.plugin.slug)}
      installedLoaded={installed.isSuccess}
      writable={writable}
      onReturn={onReturn}
    />
  );

  const games = catalogue.data?.games ?? [];
  const entries: Entry[] = useMemo(
    () => filterCatalogue(catalogue.data?.games ?? [], query).flatMap((game) => game.plugins.map((plugin) => ({ game, plugin }))),
    [catalogue.data, query],
  );
  // The cards are drawn a row at a time, only the rows in view; a row holds as many cards as the
  // grid's columns take at the list's width.
  const [rowsBox, setRowsBox] = useState<HTMLDivElement | null>(null);
  const columns = useGridColumns(rowsBox);
  const windowed = useWindowedList<HTMLDivElement>({ count: Math.ceil(entries.length / columns), estimateSize: 260, gap: CARD_GAP, getItemKey: byIndex });

  if (!desktop) {
    return <EmptyState icon={<Cloud aria-hidden />} title={translate("桌面能力未连接")} description={translate("请在桌面应用中查看云端目录。")} />;
  }
  if (detail) return <CatalogueDetail entry={detail} onBack={() => setDetail(null)} action={action(detail)} />;

  const skipped = catalogue.data?.skippedEntries ?? 0;

  let body;
  if (catalogue.isPending) body = <LoadingStatus text={translate("正在读取云端目录…")} />;
  else if (catalogue.isError) body = null;
  else if (entries.length === 0)
    body =
      games.length > 0 ? (
        <EmptyState
          icon={<Search aria-hidden />}
          title={translate("没有匹配结果")}
          description={translate("可更换游戏名称、别名、标识或 Steam App ID 再试。")}
        />
      ) : (
        <EmptyState icon={<Cloud aria-hidden />} title={translate("暂无已发布插件")} />
      );
  else
    body = (
      <div
        className="catalogue-rows"
        ref={(element) => {
          windowed.listRef(element);
          setRowsBox(element);
        }}
      >
        {windowRows(windowed, boxSpacer, (row) => (
          <div key={row.key} ref={windowed.measure} data-index={row.index} className="catalogue-grid">
            {entries.slice(row.index * columns, (row.index + 1) * columns).map((entry) => {
              const { game, plugin } = entry;
              const steam = steamLine(plugin, game);
              return (
                <article key={`${plugin.id}:${plugin.releaseId}`} className="card catalogue-card" aria-label={plugin.name}>
                  <CardCover releaseId={String(plugin.releaseId)} name={plugin.name} />
                  {game.name !== plugin.name ? (
                    <p className="muted">
                      <Value text={game.name} />
                    </p>
                  ) : null}
                  <h3 className="card-title value-text">{withKoreanWords(plugin.name)}</h3>
                  <p className="card-description">{pluginLine(plugin)}</p>
                  {steam ? <p className="mono muted">{withPathBreaks(steam)}</p> : null}
                  {plugin.description ? (
                    <p className="catalogue-description" title={plainValue(plugin.description)}>
                      {withKoreanWords(plugin.description, "layout")}
                    </p>
                  ) : null}
                  {plugin.tags && plugin.tags.length > 0 ? (
                    <ul className="publication-tags">
                      {plugin.tags.map((tag, index) => (
                        <li key={index} className="badge badge-neutral value-text">
                          <Value text={tag} />
                        </li>
                      ))}
                    </ul>
                  ) : null}
                  <div className="card-actions">
                    <button type="button" className="button button-outline" onClick={() => setDetail(entry)}>
                      {translate("查看详情")}
                    </button>
                    {action(entry)}
                  </div>
                </article>
              );
            })}
          </div>
        ))}
      </div>
    );

  return (
    <section className="catalogue" aria-label={translate("云端插件目录")}>
      <h2 className="card-title">{translate("云端插件")}</h2>
      <div className="toolbar">
        <input
          ref={searchRef}
          className="input"
          type="search"
          maxLength={MAX_QUERY_LENGTH}
          aria-label={translate("游戏名、别名、slug、Steam App ID")}
          placeholder={translate("游戏名、别名、slug、Steam App ID")}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <button type="button" className="button button-ghost" disabled={!query} onClick={() => setQuery("")}>
          <X aria-hidden />
          {translate("清空搜索")}
        </button>
        <button type="button" className="button button-outline" disabled={catalogue.isFetching} onClick={() => void catalogue.refetch()}>
          {catalogue.isFetching ? <Spinner /> : <RefreshCw aria-hidden />}
          {translate("刷新云端目录")}
        </button>
      </div>
      <ErrorPanel error={catalogue.error} />
      {skipped > 0 ? <p className="field-help">{translate("目录中有 {skippedEntries} 个无效条目，已跳过。", { skippedEntries: skipped })}</p> : null}
      {installed.isError ? (
        <div className="warning-box">
          <ErrorPanel error={installed.error} />
          <button type="button" className="button button-outline" onClick={() => void installed.refetch()}>
            {translate("重试读取已安装插件")}
          </button>
        </div>
      ) : null}
      {body}
    </section>
  );
}
