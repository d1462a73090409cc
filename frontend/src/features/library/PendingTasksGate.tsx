// The pending tasks that stand in the way of choosing an adapter or removing a game, with the
// way to resolve them. The change may go on only once the list is known to be empty.
import { useQuery } from "@tanstack/react-query";
import { RefreshCw } from "lucide-react";
import { useState, type ReactElement } from "react";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, ToneBadge, withKoreanWords } from "../../shared/components/widgets";
import { backEndText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import type { GameChange, PendingTask } from "../../shared/records/games";

const STATUS_WORDS: Record<string, string> = {
  planned: "待执行",
  pending: "待审批",
  approved: "已批准，待执行",
  applying: "执行中",
  rolling_back: "回滚中",
  recovery_failed: "需恢复",
};

export function taskStatusWord(status: string): string {
  const word = STATUS_WORDS[status];
  return word ? translate(word) : status;
}

export const conflictsKey = (gameId: string, change: GameChange) => ["game-plan-conflicts", gameId, change] as const;

export interface PendingTasksGateState {
  allowed: boolean;
  empty: boolean;
  // Reloads the list and answers the tasks it now holds (none when it could not be read).
  reload: () => Promise<PendingTask[]>;
  element: ReactElement;
}

function TaskEntry({ task, busy, onResolve }: { task: PendingTask; busy: boolean; onResolve: (task: PendingTask) => void }) {
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const approved = task.status === "approved";
  return (
    <li className="task-entry">
      <div className="task-head">
        <span className="task-title value-text">{withKoreanWords(backEndText(task.title))}</span>
        <ToneBadge tone={task.kind === "recovery" ? "danger" : "warning"}>{taskStatusWord(task.status)}</ToneBadge>
      </div>
      {task.summary && task.summary !== task.title ? <p className="task-summary">{withKoreanWords(backEndText(task.summary))}</p> : null}
      {task.paths[0] ? <MonoText className="task-path">{displayPath(task.paths[0])}</MonoText> : null}
      {open ? (
        <div className="task-details">
          {task.detail ? <p>{backEndText(task.detail)}</p> : null}
          {task.paths.slice(1).map((path) => (
            <MonoText key={path} className="task-path">
              {displayPath(path)}
            </MonoText>
          ))}
          <p>{translate("任务 ID：{id}", { id: task.id })}</p>
          {task.planId && task.planId !== task.id ? <p>{translate("关联计划：{planId}", { planId: task.planId })}</p> : null}
        </div>
      ) : null}
      {task.resolutionHint ? <p className="field-help">{backEndText(task.resolutionHint)}</p> : null}
      <div className="task-actions">
        <button type="button" className="button button-ghost" onClick={() => setOpen(!open)}>
          {open ? translate("收起") : translate("查看")}
        </button>
        {task.canResolve && confirming ? (
          <button type="button" className="button button-ghost" disabled={busy} onClick={() => setConfirming(false)}>
            {translate("保留计划")}
          </button>
        ) : null}
        {task.canResolve ? (
          <button
            type="button"
            className="button button-outline"
            disabled={busy}
            onClick={() => {
              // An approved plan is only cancelled on a second, explicit click.
              if (approved && !confirming) setConfirming(true);
              else onResolve(task);
            }}
          >
            {approved && confirming ? translate("确认解除") : translate("解除")}
          </button>
        ) : null}
      </div>
    </li>
  );
}

export function usePendingTasksGate(gameId: string, change: GameChange): PendingTasksGateState {
  const query = useQuery<PendingTask[]>({
    queryKey: conflictsKey(gameId, change),
    queryFn: () => invokeCommand<PendingTask[]>("list_game_conflicts", { gameId, change }),
    enabled: isDesktop(),
    retry: false,
    staleTime: 0,
    gcTime: 0,
  });
  const [resolving, setResolving] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const reload = async () => {
    const result = await query.refetch();
    return result.data ?? [];
  };

  const resolve = async (task: PendingTask) => {
    if (resolving) return;
    setResolving(task.id);
    setError(null);
    try {
      await invokeCommand("resolve_game_conflict", {
        gameId,
        change,
        conflictId: task.id,
        confirmApproved: task.status === "approved",
      });
      notify(() => translate("已解除待处理任务"), "success");
    } catch (failure) {
      setError(failure);
    } finally {
      setResolving(null);
      await query.refetch();
    }
  };

  const tasks = query.data ?? [];
  const loaded = query.isSuccess;
  const empty = loaded && tasks.length === 0;
  const allowed = empty && !query.isFetching && resolving === null;

  let body: ReactElement | null = null;
  if (query.isPending) body = <LoadingStatus text={translate("正在检查待处理任务…")} />;
  else if (query.isError)
    body = (
      <>
        <ErrorPanel error={query.error} />
        <button type="button" className="button button-outline" onClick={() => void reload()}>
          {translate("重新检查任务")}
        </button>
      </>
    );
  else if (tasks.length > 0)
    body = (
      <>
        <div className="gate-head">
          <h3 className="gate-title">
            {change === "remove" ? translate("移除前需处理的任务") : translate("适配包选择已阻止")}
            <ToneBadge tone="warning">{tasks.length}</ToneBadge>
          </h3>
          <button type="button" className="button button-ghost" onClick={() => void reload()} disabled={query.isFetching}>
            {query.isFetching ? <Spinner /> : <RefreshCw aria-hidden />}
            {translate("刷新")}
          </button>
        </div>
        {tasks.some((t) => t.canResolve) ? <p className="field-help">{translate("解除将取消所选任务，保留磁盘上的文件。")}</p> : null}
        <ul className="task-list">
          {tasks.map((task) => (
            <TaskEntry key={task.id} task={task} busy={resolving !== null} onResolve={(t) => void resolve(t)} />
          ))}
        </ul>
      </>
    );
  else if (change === "select_adapter") body = <p className="field-help">{translate("没有发现会阻止适配包选择的待处理任务。")}</p>;

  const element = (
    <section className="pending-gate" aria-live="polite">
      {body}
      <ErrorPanel error={error} />
    </section>
  );
  return { allowed, empty, reload, element };
}
