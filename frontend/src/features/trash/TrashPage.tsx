// The trash: what file changes set aside, searchable and filtered by game, restored through a
// reviewed plan or deleted for good.
import { useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, RefreshCw, RotateCcw, Trash2 } from "lucide-react";
import { Fragment, useEffect, useMemo, useState } from "react";
import type { FilePlan } from "../../shared/records/plans";
import {
  EmptyState,
  ErrorPanel,
  LoadingStatus,
  MonoText,
  PageContainer,
  PageHeader,
  Spinner,
  ToneBadge,
  Value,
  valueSentence,
} from "../../shared/components/widgets";
import { GAMES_KEY, type GameRecord } from "../../shared/records/games";
import { storedText } from "../../shared/i18n/storedTexts";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { formatBytes, formatDateTime } from "../../shared/lib/format";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { displayPath } from "../../shared/lib/paths";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { shellStore } from "../../shared/stores/shellStore";
import { PurgeDialog } from "./PurgeDialog";
import { restorable, TRASH_KEY, type TrashItem } from "./trash";
import "./trash.css";

const PAGE_SIZES = [10, 25, 50] as const;
const ALL_GAMES = "";
const NO_ITEMS: TrashItem[] = [];

export default function TrashPage() {
  const client = useQueryClient();
  const desktop = isDesktop();
  const writable = useWritable();
  const trash = useCommandQuery<TrashItem[]>(TRASH_KEY, "list_trash", { includeRestored: false });
  const games = useCommandQuery<GameRecord[]>(GAMES_KEY, "list_games");
  const [search, setSearch] = useState("");
  const [game, setGame] = useState(ALL_GAMES);
  const [pageSize, setPageSize] = useState<number>(PAGE_SIZES[0]);
  const [page, setPage] = useState(1);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [purge, setPurge] = useState<{ items: TrashItem[]; all: boolean } | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const items = trash.data ?? NO_ITEMS;
  const gameName = (id: string) => games.data?.find((g) => g.id === id)?.name ?? id;
  const gameIds = useMemo(() => Array.from(new Set(items.map((i) => i.game_id).filter((id): id is string => !!id))), [items]);

  const needle = search.trim().toLowerCase();
  const filtered = items.filter((item) => {
    if (game !== ALL_GAMES && item.game_id !== game) return false;
    if (!needle) return true;
    return [item.label ?? "", item.original_path, displayPath(item.original_path), item.reason ?? "", item.game_id ? gameName(item.game_id) : ""].some(
      (text) => text.toLowerCase().includes(needle),
    );
  });
  const pages = Math.max(1, Math.ceil(filtered.length / pageSize));
  const current = Math.min(page, pages);
  const rows = filtered.slice((current - 1) * pageSize, current * pageSize);

  // Selections of items that left the list are dropped.
  useEffect(() => {
    const present = new Set(items.map((i) => i.id));
    setSelected((old) => {
      const kept = new Set([...old].filter((id) => present.has(id)));
      return kept.size === old.size ? old : kept;
    });
  }, [items]);

  const chosen = items.filter((item) => selected.has(item.id));
  const chosenSize = chosen.reduce((sum, item) => sum + item.size, 0);
  const totalSize = items.reduce((sum, item) => sum + item.size, 0);
  const busy = restoring || trash.isFetching || trash.isError;
  const pageAllSelected = rows.length > 0 && rows.every((r) => selected.has(r.id));

  const toggle = (id: string) =>
    setSelected((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const togglePage = () =>
    setSelected((old) => {
      const next = new Set(old);
      for (const row of rows) {
        if (pageAllSelected) next.delete(row.id);
        else next.add(row.id);
      }
      return next;
    });

  const restore = async () => {
    if (!restorable(chosen) || busy) return;
    setRestoring(true);
    setError(null);
    const ids = chosen.map((item) => item.id);
    try {
      const plan = await invokeCommand<FilePlan>("restore_trash", { ids, overwrite: false });
      shellStore.reviewPlan(plan, () => {
        setSelected((old) => new Set([...old].filter((id) => !ids.includes(id))));
        void client.invalidateQueries({ queryKey: TRASH_KEY });
      });
    } catch (failure) {
      setError(failure);
    } finally {
      setRestoring(false);
    }
  };

  const resetPage = () => setPage(1);
  let body;
  if (!desktop) body = <EmptyState icon={<Trash2 aria-hidden />} title={translate("桌面服务未连接")} />;
  else if (trash.isPending) body = <LoadingStatus text={translate("正在读取回收站…")} />;
  else if (items.length === 0) body = <EmptyState icon={<Trash2 aria-hidden />} title={translate("回收站为空")} />;
  else if (filtered.length === 0)
    body = (
      <EmptyState
        icon={<Trash2 aria-hidden />}
        title={translate("没有匹配的文件")}
        action={
          <button
            type="button"
            className="button button-outline"
            onClick={() => {
              setSearch("");
              setGame(ALL_GAMES);
              resetPage();
            }}
          >
            {translate("重置筛选")}
          </button>
        }
      />
    );
  else
    body = (
      <>
        <table className="data-table">
          <thead>
            <tr>
              <th>
                <input type="checkbox" aria-label={translate("选择本页全部文件")} checked={pageAllSelected} onChange={togglePage} />
              </th>
              <th>{translate("名称 / 原始位置")}</th>
              <th>{translate("所属游戏")}</th>
              <th>{translate("移入时间")}</th>
              <th>{translate("大小")}</th>
              <th>{translate("状态")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((item) => {
              const name = item.label || displayPath(item.original_path);
              const open = expanded.has(item.id);
              return (
                <Fragment key={item.id}>
                  <tr>
                    <td>
                      <input type="checkbox" aria-label={name} checked={selected.has(item.id)} onChange={() => toggle(item.id)} />
                    </td>
                    <td>
                      <button
                        type="button"
                        className="row-expand"
                        aria-expanded={open}
                        onClick={() =>
                          setExpanded((old) => {
                            const next = new Set(old);
                            if (next.has(item.id)) next.delete(item.id);
                            else next.add(item.id);
                            return next;
                          })
                        }
                      >
                        {open ? <ChevronDown aria-hidden /> : <ChevronRight aria-hidden />}
                        <Value text={name} />
                      </button>
                    </td>
                    <td className="cell-long">{item.game_id ? <Value text={gameName(item.game_id)} /> : translate("未关联游戏")}</td>
                    <td className="nowrap">{formatDateTime(item.created_at)}</td>
                    <td className="nowrap">{formatBytes(item.size)}</td>
                    <td className="nowrap">
                      {item.exists ? (
                        <ToneBadge tone="neutral">{translate("在回收站")}</ToneBadge>
                      ) : (
                        <ToneBadge tone="warning">{translate("文件缺失")}</ToneBadge>
                      )}
                    </td>
                  </tr>
                  {open ? (
                    <tr className="row-details">
                      <td />
                      <td colSpan={5}>
                        <p>{valueSentence("名称：{name}", { name }, ["name"])}</p>
                        <p>
                          {translate("原始位置：")}
                          <MonoText>{displayPath(item.original_path)}</MonoText>
                        </p>
                        {item.reason ? <p>{valueSentence("移入原因：{reason}", { reason: storedText(item.reason) }, ["reason"])}</p> : null}
                      </td>
                    </tr>
                  ) : null}
                </Fragment>
              );
            })}
          </tbody>
        </table>
        <div className="pager">
          <select
            className="select"
            aria-label={translate("每页项数")}
            value={pageSize}
            onChange={(e) => {
              setPageSize(Number(e.target.value));
              resetPage();
            }}
          >
            {PAGE_SIZES.map((size) => (
              <option key={size} value={size}>
                {translate("{size} 项 / 页", { size })}
              </option>
            ))}
          </select>
          <span>
            {translate("显示 {value1}–{value2} 项，共 {total} 项", {
              value1: (current - 1) * pageSize + 1,
              value2: Math.min(current * pageSize, filtered.length),
              total: filtered.length,
            })}
          </span>
          <button type="button" className="button button-ghost" disabled={current <= 1} onClick={() => setPage(current - 1)}>
            {translate("上一页")}
          </button>
          <span>{`${current} / ${pages}`}</span>
          <button type="button" className="button button-ghost" disabled={current >= pages} onClick={() => setPage(current + 1)}>
            {translate("下一页")}
          </button>
        </div>
      </>
    );

  const rollbackBound = chosen.some((item) => item.restore_requires_rollback);
  return (
    <PageContainer>
      <PageHeader
        title={translate("回收站")}
        subtitle={desktop ? translate("{length} 项 · {value2}", { length: items.length, value2: formatBytes(totalSize) }) : translate("桌面服务未连接")}
        actions={
          <>
            <button type="button" className="button button-outline" disabled={!desktop || trash.isFetching} onClick={() => void trash.refetch()}>
              {trash.isFetching ? <Spinner /> : <RefreshCw aria-hidden />}
              {translate("刷新回收站")}
            </button>
            <button
              type="button"
              className="button button-destructive"
              disabled={!writable || busy || items.length === 0}
              onClick={() => setPurge({ items, all: true })}
            >
              <Trash2 aria-hidden />
              {translate("清空回收站")}
            </button>
          </>
        }
      />
      <div className="toolbar">
        <input
          className="input"
          type="search"
          aria-label={translate("搜索文件或原始路径")}
          placeholder={translate("搜索文件或原始路径")}
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            resetPage();
          }}
        />
        <select
          className="select"
          aria-label={translate("所属游戏")}
          value={game}
          onChange={(e) => {
            setGame(e.target.value);
            resetPage();
          }}
        >
          <option value={ALL_GAMES}>{translate("全部游戏")}</option>
          {gameIds.map((id) => (
            <option key={id} value={id}>
              {gameName(id)}
            </option>
          ))}
        </select>
      </div>
      {chosen.length > 0 ? (
        <div className="selection-bar">
          <span>
            {translate("已选择 {length} 项", { length: chosen.length })}
            {" · "}
            {formatBytes(chosenSize)}
          </span>
          <button type="button" className="button button-primary" disabled={!writable || busy || !restorable(chosen)} onClick={() => void restore()}>
            {restoring ? <Spinner /> : <RotateCcw aria-hidden />}
            {translate("恢复所选")}
          </button>
          <button type="button" className="button button-destructive" disabled={!writable || busy} onClick={() => setPurge({ items: chosen, all: false })}>
            {translate("永久删除所选")}
          </button>
          {rollbackBound ? <p className="field-help">{translate("所选项目包含被替换的 Mod 文件，请通过回滚替换事务恢复。")}</p> : null}
        </div>
      ) : null}
      <ErrorPanel error={trash.error} />
      <ErrorPanel error={error} />
      {body}
      {purge ? <PurgeDialog items={purge.items} all={purge.all} onClose={() => setPurge(null)} /> : null}
    </PageContainer>
  );
}
