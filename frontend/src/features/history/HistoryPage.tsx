// The History page: active and archived conversations, searchable, each opening on the Agent page.
import { useQueryClient } from "@tanstack/react-query";
import { Archive, ArchiveRestore, MessageSquare, Pin, RefreshCw, Search } from "lucide-react";
import { useCallback, useMemo, useRef, useState } from "react";
import { conversationTitle, useConversations, useGames, type ConversationSummary } from "../agent";
import { EmptyState, ErrorPanel, LoadingStatus, PageContainer, PageHeader, Value, withKoreanWords } from "../../shared/components/widgets";
import { currentLocale } from "../../shared/i18n/localeStore";
import { translate } from "../../shared/i18n/translate";
import { formatDateTime } from "../../shared/lib/format";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { useWindowedList } from "../../shared/lib/useWindowedList";
import { listSpacer, windowRows } from "../../shared/components/WindowSpacer";
import { notify } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import "./history.css";

// A row matches when its title, summary, game id or game name holds the search text.
export function matchesSearch(row: ConversationSummary, gameName: string | undefined, search: string, locale: string): boolean {
  const needle = search.trim().toLocaleLowerCase(locale);
  if (needle === "") return true;
  return [conversationTitle(row), row.task_summary, row.game_id, gameName].some(
    (field) => typeof field === "string" && field.toLocaleLowerCase(locale).includes(needle),
  );
}

export default function HistoryPage() {
  const client = useQueryClient();
  const [archivedTab, setArchivedTab] = useState(false);
  const [search, setSearch] = useState("");
  const [busyId, setBusyId] = useState<string | null>(null);
  const [actionError, setActionError] = useState<unknown>(null);
  const busyRef = useRef(false);
  const list = useConversations(archivedTab);
  const games = useGames();
  const names = new Map((games.data ?? []).map((g) => [g.id, g.name]));
  const locale = currentLocale();
  const rows = useMemo(
    () => (list.data ?? []).filter((row) => matchesSearch(row, row.game_id ? names.get(row.game_id) : undefined, search, locale)),
    [list.data, games.data, search, locale], // eslint-disable-line react-hooks/exhaustive-deps
  );
  // Only the conversations in view are drawn.
  const windowed = useWindowedList<HTMLUListElement>({
    count: rows.length,
    estimateSize: 96,
    gap: 8,
    getItemKey: useCallback((i: number) => rows[i].id, [rows]),
  });
  const length = list.data?.length ?? 0;
  const subtitle = !isDesktop()
    ? translate("桌面服务未连接")
    : archivedTab
      ? translate("{length} 个已归档对话", { length })
      : translate("{length} 个活动对话", { length });
  const listUnusable = list.isLoading || list.isError;

  const toggleArchive = async (row: ConversationSummary) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusyId(row.id);
    setActionError(null);
    try {
      await invokeCommand("archive_conversation", { id: row.id, archived: !row.archived });
      void client.invalidateQueries({ queryKey: ["conversations"] });
      void client.invalidateQueries({ queryKey: ["conversation", row.id] });
      notify(() => (row.archived ? translate("对话已取消归档") : translate("对话已归档")));
    } catch (failure) {
      setActionError(failure);
    } finally {
      busyRef.current = false;
      setBusyId(null);
    }
  };

  const tab = (archived: boolean, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={archivedTab === archived}
      className={archivedTab === archived ? "tab is-active" : "tab"}
      onClick={() => setArchivedTab(archived)}
    >
      {label}
    </button>
  );

  return (
    <PageContainer>
      <PageHeader
        title={translate("历史对话")}
        subtitle={subtitle}
        actions={
          <button
            type="button"
            className="icon-button"
            aria-label={translate("刷新历史对话")}
            title={translate("刷新历史对话")}
            disabled={!isDesktop()}
            onClick={() => void list.refetch()}
          >
            <RefreshCw aria-hidden className={list.isFetching ? "spinner" : undefined} />
          </button>
        }
      />
      <div className="history-tools">
        <div role="tablist" className="tabs">
          {tab(false, translate("活动对话"))}
          {tab(true, translate("已归档"))}
        </div>
        <label className="search-field">
          <Search aria-hidden />
          <input
            type="search"
            aria-label={translate("搜索历史对话")}
            placeholder={translate("搜索标题、摘要或游戏")}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
      </div>
      <ErrorPanel error={list.error ?? actionError} />
      {list.isLoading ? <LoadingStatus text={translate("正在读取历史对话…")} /> : null}
      {!list.isLoading && rows.length === 0 && !list.isError ? (
        search.trim() !== "" && length > 0 ? (
          <EmptyState
            icon={<Search aria-hidden />}
            title={translate("没有匹配的对话")}
            action={
              <button type="button" className="button button-outline" onClick={() => setSearch("")}>
                {translate("清除搜索")}
              </button>
            }
          />
        ) : (
          <EmptyState icon={<MessageSquare aria-hidden />} title={archivedTab ? translate("暂无归档对话") : translate("暂无历史对话")} />
        )
      ) : null}
      <ul className="history-list" ref={windowed.listRef}>
        {windowRows(windowed, listSpacer, (item) => {
          const row = rows[item.index];
          const title = conversationTitle(row);
          const game = row.game_id ? (names.get(row.game_id) ?? row.game_id) : translate("未关联游戏");
          return (
            <li
              key={row.id}
              ref={windowed.measure}
              data-index={item.index}
              aria-posinset={item.index + 1}
              aria-setsize={rows.length}
              className="card history-row"
            >
              <button
                type="button"
                className="history-open"
                aria-label={translate("打开对话：{value1}", { value1: title })}
                onClick={() => shellStore.openConversation(row.id)}
              >
                <span className="history-title">
                  {row.pinned ? <Pin aria-label={translate("已置顶")} /> : null}
                  <Value className="value-text" text={title} />
                  {row.archived ? <span className="badge badge-neutral">{translate("已归档")}</span> : null}
                </span>
                {row.task_summary ? <span className="history-summary">{withKoreanWords(row.task_summary)}</span> : null}
                <span className="history-meta">
                  <Value className="value-text" text={game} />
                  <span>{translate("{message_count} 条消息", { message_count: row.message_count })}</span>
                  {row.updated_at ? <span>{formatDateTime(row.updated_at)}</span> : null}
                </span>
              </button>
              <button type="button" className="button button-outline" disabled={busyId !== null || listUnusable} onClick={() => void toggleArchive(row)}>
                {row.archived ? <ArchiveRestore aria-hidden /> : <Archive aria-hidden />}
                {row.archived ? translate("取消归档") : translate("归档")}
              </button>
            </li>
          );
        })}
      </ul>
    </PageContainer>
  );
}
