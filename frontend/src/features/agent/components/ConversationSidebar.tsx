// The Agent page's sidebar: the saved conversations in sections and groups, each with its
// activity and its menu, and the workspace of the conversation.
import { useQueryClient } from "@tanstack/react-query";
import { ChevronRight, CircleCheck, CircleDot, Loader2, MessageCircleQuestion, MoreHorizontal, Pin, Plus, ShieldQuestion } from "lucide-react";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import {
  conversationCategoryLabel,
  conversationTitle,
  groupConversations,
  titleInGroup,
  type ConversationCategory,
  type ConversationSummary,
} from "../conversations";
import { useAgentEvents, trackTurn } from "../eventStore";
import { conversationActivity, type ActivityStatus } from "../selectors";
import { plainValue } from "../../../shared/components/ValueText";
import { ErrorPanel, Value } from "../../../shared/components/widgets";
import { formatNumber, translate } from "../../../shared/i18n/translate";
import { staggerStyle } from "../../../shared/lib/format";
import { useWindowedList, type WindowedList } from "../../../shared/lib/useWindowedList";
import { listSpacer, windowRows } from "../../../shared/components/WindowSpacer";
import { invokeCommand } from "../../../shared/lib/invoke";
import { readStorage, writeStorage } from "../../../shared/lib/storage";
import { notify, type Wording } from "../../../shared/stores/notices";
import { shellStore } from "../../../shared/stores/shellStore";
import { DeleteDialog, RenameDialog } from "./ConversationDialogs";

const ROW_STEP_MS = 30;
const URGENCY: ActivityStatus[] = ["waiting-approval", "waiting-answer", "running"];

export const groupStorageKey = (category: string) => `vlm.chat.group.${category}.expanded`;

const ACTIVITY: Record<ActivityStatus, { label: string; icon: ReactNode }> = {
  running: { label: "进行中", icon: <Loader2 aria-hidden className="spinner" /> },
  completed: { label: "已完成", icon: <CircleCheck aria-hidden /> },
  "waiting-answer": { label: "等待回答", icon: <MessageCircleQuestion aria-hidden /> },
  "waiting-input": { label: "等待输入", icon: <CircleDot aria-hidden /> },
  "waiting-approval": { label: "等待授权", icon: <ShieldQuestion aria-hidden /> },
};

function ActivityIcon({ status }: { status: ActivityStatus }) {
  const label = translate(ACTIVITY[status].label);
  return (
    <span className={`activity activity-${status}`} title={label} aria-label={label} role="img">
      {ACTIVITY[status].icon}
    </span>
  );
}

type Action = { type: "rename" | "delete"; row: ConversationSummary } | null;

export function ConversationSidebar({
  rows,
  loading,
  error,
  selectedId,
  disabled,
  onSelect,
  onNew,
  workspace,
}: {
  rows: ConversationSummary[];
  loading: boolean;
  error: unknown;
  selectedId: string | null;
  disabled: boolean;
  onSelect: (id: string) => void;
  onNew: () => void;
  workspace: ReactNode;
}) {
  const client = useQueryClient();
  const milestones = useAgentEvents((s) => s.milestones);
  const [dialog, setDialog] = useState<Action>(null);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<unknown>(null);
  const [dialogError, setDialogError] = useState<unknown>(null);
  const [menuOf, setMenuOf] = useState<string | null>(null);

  // Turns that run elsewhere are followed by the reconcile loop.
  useEffect(() => {
    for (const row of rows) {
      const status = row.agent_status;
      if (status?.turn_status === "running" && status.turn_id) trackTurn(row.id, status.turn_id, { ifUntracked: true });
    }
  }, [rows]);

  const activityOf = (row: ConversationSummary) => conversationActivity(row, milestones[row.id] ?? []);

  const run = async (row: ConversationSummary, kind: "rename" | "pin" | "archive" | "delete", work: () => Promise<unknown>, done: Wording) => {
    if (busy) return;
    setBusy(true);
    setActionError(null);
    setDialogError(null);
    try {
      await work();
      const removed = kind === "archive" || kind === "delete";
      if (removed && shellStore.get().conversationId === row.id) shellStore.setConversation(null);
      if (kind === "delete") client.removeQueries({ queryKey: ["conversation", row.id] });
      else void client.invalidateQueries({ queryKey: ["conversation", row.id] });
      void client.invalidateQueries({ queryKey: ["conversations"] });
      setDialog(null);
      notify(done);
    } catch (failure) {
      if (kind === "rename" || kind === "delete") setDialogError(failure);
      else setActionError(failure);
    } finally {
      setBusy(false);
    }
  };

  const { pinned, recent, recentCount } = groupConversations(rows);
  const listDisabled = disabled || busy;
  let index = 0;

  // The pinned rows and the recent list's entries (a row or a folded group) are drawn only while
  // in view; a user may pin hundreds.
  const pinnedWindow = useWindowedList<HTMLUListElement>({
    count: pinned.length,
    estimateSize: 40,
    getItemKey: useCallback((i: number) => pinned[i].id, [pinned]),
  });
  const windowed = useWindowedList<HTMLUListElement>({
    count: recent.length,
    estimateSize: 40,
    getItemKey: useCallback(
      (i: number) => {
        const item = recent[i];
        return item.type === "row" ? item.row.id : `group-${item.category}`;
      },
      [recent],
    ),
  });

  const renderRow = (row: ConversationSummary, inGroup: boolean, at?: DrawnAt) => {
    const activity = activityOf(row);
    const title = conversationTitle(row);
    const shown = inGroup ? titleInGroup(row) : title;
    const active = activity?.active ?? false;
    const open = menuOf === row.id;
    return (
      <li
        key={row.id}
        {...at}
        className={row.id === selectedId ? "conversation-row is-selected" : "conversation-row"}
        style={staggerStyle(index++, ROW_STEP_MS)}
      >
        <button
          type="button"
          className="conversation-open"
          aria-current={row.id === selectedId ? "true" : undefined}
          disabled={listDisabled}
          onClick={() => onSelect(row.id)}
        >
          {row.pinned ? <Pin aria-label={translate("已置顶")} className="conversation-pin" /> : null}
          <Value className="conversation-title" title={plainValue(shown)} text={shown} />
          {activity ? <ActivityIcon status={activity.status} /> : null}
        </button>
        <div className="conversation-menu">
          <button
            type="button"
            className="icon-button"
            aria-label={translate("对话操作：{title}", { title })}
            aria-haspopup="menu"
            aria-expanded={open}
            disabled={listDisabled}
            onClick={() => setMenuOf(open ? null : row.id)}
          >
            <MoreHorizontal aria-hidden />
          </button>
          {open ? (
            <div role="menu" className="menu-panel motion-pop-in" aria-label={translate("对话操作：{title}", { title })}>
              <button
                type="button"
                role="menuitem"
                className="menu-item"
                onClick={() => {
                  setMenuOf(null);
                  setDialogError(null);
                  setDialog({ type: "rename", row });
                }}
              >
                {translate("重命名")}
              </button>
              <button
                type="button"
                role="menuitem"
                className="menu-item"
                onClick={() => {
                  setMenuOf(null);
                  void run(
                    row,
                    "pin",
                    () => invokeCommand("set_conversation_pinned", { id: row.id, pinned: !row.pinned }),
                    () => (row.pinned ? translate("已取消置顶") : translate("对话已置顶")),
                  );
                }}
              >
                {row.pinned ? translate("取消置顶") : translate("置顶")}
              </button>
              <button
                type="button"
                role="menuitem"
                className="menu-item"
                disabled={active}
                onClick={() => {
                  setMenuOf(null);
                  void run(
                    row,
                    "archive",
                    () => invokeCommand("archive_conversation", { id: row.id, archived: true }),
                    () => translate("对话已归档"),
                  );
                }}
              >
                {translate("归档")}
              </button>
              <button
                type="button"
                role="menuitem"
                className="menu-item is-destructive"
                disabled={active}
                onClick={() => {
                  setMenuOf(null);
                  setDialogError(null);
                  setDialog({ type: "delete", row });
                }}
              >
                {translate("删除")}
              </button>
            </div>
          ) : null}
        </div>
      </li>
    );
  };

  return (
    <aside className="agent-sidebar" aria-label={translate("最近对话")}>
      <div className="agent-sidebar-head">
        <span className="agent-sidebar-brand">Velmora</span>
        <span className="agent-sidebar-sub">{translate("本地工作区")}</span>
      </div>
      <button type="button" className="button button-outline agent-new" disabled={listDisabled} onClick={onNew}>
        <Plus aria-hidden />
        {translate("新建对话")}
      </button>
      {workspace}
      <div className="agent-sidebar-list" aria-busy={loading}>
        {pinned.length > 0 ? (
          <section aria-label={translate("置顶对话")}>
            <h3 className="sidebar-section-title">
              {translate("置顶对话")} <span className="count">{formatNumber(pinned.length)}</span>
            </h3>
            <ul ref={pinnedWindow.listRef}>
              {windowRows(pinnedWindow, listSpacer, ({ index: i }) => renderRow(pinned[i], false, drawnAt(pinnedWindow, i, pinned.length)))}
            </ul>
          </section>
        ) : null}
        {recentCount > 0 || pinned.length === 0 ? (
          <section aria-label={translate("最近对话")}>
            <h3 className="sidebar-section-title">
              {translate("最近对话")} <span className="count">{formatNumber(recentCount)}</span>
            </h3>
            {rows.length === 0 && !loading ? <p className="muted">{translate("还没有已保存的对话")}</p> : null}
            <ul ref={windowed.listRef}>
              {windowRows(windowed, listSpacer, ({ index: i }) => {
                const item = recent[i];
                return item.type === "row" ? (
                  renderRow(item.row, false, drawnAt(windowed, i, recent.length))
                ) : (
                  <ConversationGroup
                    key={`group-${item.category}`}
                    at={drawnAt(windowed, i, recent.length)}
                    category={item.category}
                    rows={item.rows}
                    selectedId={selectedId}
                    urgent={URGENCY.find((status) => item.rows.some((r) => activityOf(r)?.status === status))}
                    renderRow={(row, at) => renderRow(row, true, at)}
                  />
                );
              })}
            </ul>
          </section>
        ) : null}
        <ErrorPanel error={error ?? actionError} />
      </div>
      {dialog?.type === "rename" ? (
        <RenameDialog
          initial={conversationTitle(dialog.row)}
          busy={busy}
          error={dialogError}
          onClose={() => setDialog(null)}
          onSave={(title) =>
            void run(
              dialog.row,
              "rename",
              () => invokeCommand("rename_conversation", { id: dialog.row.id, title }),
              () => translate("对话已重命名"),
            )
          }
        />
      ) : null}
      {dialog?.type === "delete" ? (
        <DeleteDialog
          title={conversationTitle(dialog.row)}
          busy={busy}
          error={dialogError}
          onClose={() => setDialog(null)}
          onDelete={() =>
            void run(
              dialog.row,
              "delete",
              () => invokeCommand("delete_conversation", { id: dialog.row.id }),
              () => translate("对话已删除"),
            )
          }
        />
      ) : null}
    </aside>
  );
}

// Where a windowed list drew an entry: measured there, and told to screen readers by its place.
type DrawnAt = { ref: (element: Element | null) => void; "data-index": number; "aria-posinset": number; "aria-setsize": number };
const drawnAt = (list: WindowedList<HTMLUListElement>, i: number, count: number): DrawnAt => ({
  ref: list.measure,
  "data-index": i,
  "aria-posinset": i + 1,
  "aria-setsize": count,
});

function ConversationGroup({
  at,
  category,
  rows,
  selectedId,
  urgent,
  renderRow,
}: {
  at: DrawnAt;
  category: ConversationCategory;
  rows: ConversationSummary[];
  selectedId: string | null;
  urgent: ActivityStatus | undefined;
  renderRow: (row: ConversationSummary, at: DrawnAt) => ReactNode;
}) {
  const key = groupStorageKey(category);
  const [stored, setStored] = useState(() => readStorage(key) === "true");
  const holdsSelected = rows.some((r) => r.id === selectedId);
  const [forced, setForced] = useState(false);
  useEffect(() => {
    if (holdsSelected) setForced(true);
  }, [holdsSelected, selectedId]);
  const open = stored || (forced && holdsSelected);
  const toggle = () => {
    const next = !open;
    writeStorage(key, next ? "true" : "false");
    setStored(next);
    setForced(false);
  };
  const label = conversationCategoryLabel(category);
  const spoken = translate("{length}个对话", { length: rows.length }) + (!open && holdsSelected ? translate("，含当前对话") : "");
  return (
    <li className="conversation-group" {...at}>
      <button type="button" className="conversation-group-head" aria-expanded={open} aria-label={`${label} ${spoken}`} onClick={toggle}>
        <ChevronRight aria-hidden className={open ? "chevron is-open" : "chevron"} />
        <span>{label}</span>
        <span className="count" aria-hidden>
          {formatNumber(rows.length)}
        </span>
        {!open && urgent ? <ActivityIcon status={urgent} /> : null}
      </button>
      {open ? <GroupRows rows={rows} renderRow={renderRow} /> : null}
    </li>
  );
}

// An open group's rows, drawn only while in view: a group may hold hundreds.
function GroupRows({ rows, renderRow }: { rows: ConversationSummary[]; renderRow: (row: ConversationSummary, at: DrawnAt) => ReactNode }) {
  const windowed = useWindowedList<HTMLUListElement>({ count: rows.length, estimateSize: 40, getItemKey: useCallback((i: number) => rows[i].id, [rows]) });
  return <ul ref={windowed.listRef}>{windowRows(windowed, listSpacer, ({ index: i }) => renderRow(rows[i], drawnAt(windowed, i, rows.length)))}</ul>;
}
