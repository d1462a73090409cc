// The mods tab: the game's install records and library archives as one table, each row with its
// switch (install or uninstall through the agent), tags and removal; batch mode over selected
// rows; and the confirmations that the agent's turns for this game are waiting for.
import { useQueryClient } from "@tanstack/react-query";
import { Package, RefreshCw, RotateCcw, Tags, Trash2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  batchActionLabels,
  findOperation,
  operationJump,
  revealOperation,
  useOperationJump,
  useOperations,
  type ModAction,
  type Operation,
} from "../agent";
import { tableSpacer, windowRows } from "../../shared/components/WindowSpacer";
import { EmptyState, ErrorPanel, IconButton, LoadingStatus, Spinner, Value } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import type { FilePlan } from "../../shared/records/plans";
import { formatDateTime } from "../../shared/lib/format";
import { useWindowedList } from "../../shared/lib/useWindowedList";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify, wordingText, type Wording } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { installsKey, libraryKey, useInstalls, useModLibrary, useModTags } from "./api";
import { batchFailureText, itemOf, runBatch } from "./batch";
import { BatchRemoveDialog } from "./BatchRemoveDialog";
import { ModTagsDialog } from "./ModTagsDialog";
import { startModOperations, type ReuseMap } from "./operations";
import { PendingConfirmations } from "./PendingConfirmations";
import { RemoveModDialog } from "./RemoveModDialog";
import { RollbackDialog } from "./RollbackDialog";
import {
  actionKey,
  batchRows,
  buildModRows,
  hasAnyAction,
  replacementOf,
  stateLabel,
  switchHint,
  type InstallRecord,
  type ModRow,
  type ModTag,
} from "./rows";
import { TagManagerDialog } from "./TagManagerDialog";

const KINDS: readonly ModAction[] = ["install", "uninstall", "remove"];

// Failures shown together, in the language in force.
const failureLine = (failures: readonly Wording[]) => failures.map(wordingText).join(translate("；"));

export interface PageActions {
  // The page may change anything (desktop, bootstrap loaded, no recovery error).
  writable: boolean;
  busy: boolean;
  // Runs one of the page's own actions under the page-wide busy flag; its error shows under the header.
  run: (work: () => Promise<void>) => Promise<void>;
  reuse: ReuseMap;
}

type Dialog =
  | { kind: "remove"; row: ModRow }
  | { kind: "rollback"; record: InstallRecord; plan: FilePlan }
  | { kind: "tags" }
  | { kind: "mod-tags"; record: InstallRecord }
  | { kind: "batch-remove"; rows: ModRow[]; skipped: number };

function TagBadges({ record, tags }: { record: InstallRecord; tags: readonly ModTag[] }) {
  const shown = (record.tagIds ?? []).map((id) => tags.find((t) => t.id === id)).filter((t): t is ModTag => t !== undefined);
  if (shown.length === 0) return null;
  return (
    <span className="mod-tags">
      {shown.map((tag) => (
        // The tag's colour marks its dot and border; its name keeps the text colour, legible on
        // any colour the user picked.
        <span key={tag.id} className="badge mod-tag value-text" style={{ borderColor: tag.color }}>
          <span className="mod-tag-dot" style={{ backgroundColor: tag.color }} aria-hidden />
          <Value text={tag.name} />
        </span>
      ))}
    </span>
  );
}

// A running operation is found through its turn's confirmation section, which carries its id;
// a row carries the id of an operation in any other state.
function rowAnchor(op: Operation | undefined): string | undefined {
  return op && op.status !== "running" ? op.id : undefined;
}

function sourceCells(row: ModRow): { source: string; project?: string; unbound: boolean } {
  if (row.type === "archive") {
    return { source: row.item.sourceId === "local" ? translate("本地归档") : row.item.sourceId || "—", unbound: false };
  }
  const record = row.item;
  const origin = record.downloadOrigin ?? undefined;
  const source = record.source === "local" ? translate("本地归档") : origin?.sourceId || record.source || "—";
  return {
    source,
    ...(origin?.projectId ? { project: origin.projectId } : {}),
    unbound: !origin && record.source !== "local",
  };
}

export function ModsTab({
  gameId,
  batchMode,
  onBatchRunning,
  actions,
}: {
  gameId: string;
  batchMode: boolean;
  onBatchRunning: (running: boolean) => void;
  actions: PageActions;
}) {
  const client = useQueryClient();
  const installs = useInstalls(gameId);
  const library = useModLibrary(gameId);
  const tags = useModTags(gameId);
  const registry = useOperations();
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [batchRun, setBatchRun] = useState<{ kind: ModAction; count: number } | null>(null);
  // Kept as wordings, worded when drawn, so that a failure on screen follows a switch of language.
  const [batchFailures, setBatchFailures] = useState<Wording[]>([]);
  const [singleFailures, setSingleFailures] = useState<Wording[]>([]);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const running = useRef(false);

  const listsFailed = installs.isError || library.isError;
  const canWrite = actions.writable && !actions.busy && !listsFailed;
  const tagList = tags.data ?? [];
  const allRows = useMemo(() => buildModRows(gameId, installs.data, library.data), [gameId, installs.data, library.data]);
  const rows = useMemo(
    () => (tagFilter === null ? allRows : allRows.filter((row) => row.type === "install" && (row.item.tagIds ?? []).includes(tagFilter))),
    [allRows, tagFilter],
  );
  // Only the rows in view are drawn; the table tells how many there are.
  const windowed = useWindowedList<HTMLTableSectionElement>({
    count: rows.length,
    estimateSize: 64,
    getItemKey: useCallback((i: number) => rows[i].key, [rows]),
  });
  // The name, version, source, state and time, with the selection or the actions.
  const columns = 6;
  const operationOf = (row: ModRow): Operation | undefined => findOperation(registry, gameId, row.target.installId, row.target.artifactId);
  const selectable = rows.filter((row) => hasAnyAction(row) && !operationOf(row));
  const selectableKeys = selectable.map((r) => r.key).join("\u0000");

  // Selections that are no longer shown are dropped.
  useEffect(() => {
    const shown = new Set(selectableKeys.split("\u0000"));
    setSelection((current) => {
      const kept = [...current].filter((key) => shown.has(key));
      return kept.length === current.size ? current : new Set(kept);
    });
  }, [selectableKeys]);
  useEffect(() => {
    if (!batchMode) setSelection(new Set());
  }, [batchMode]);
  // The header's button asked for one of this game's pending operations: its confirmation, drawn
  // above the table, or else its row, which the table scrolls to and draws first. A row that the
  // tag filter hides shows again with all the others.
  const jump = useOperationJump();
  useEffect(() => {
    if (!jump || jump.gameId !== gameId) return;
    const { operationId } = jump;
    if (!registry[operationId]) return operationJump.settle(operationId);
    const confirmation = document.getElementById(operationId);
    if (confirmation) {
      operationJump.settle(operationId);
      return revealOperation(confirmation);
    }
    const holds = (row: ModRow) => operationOf(row)?.id === operationId;
    const row = rows.find(holds);
    if (row) {
      operationJump.settle(operationId);
      windowed.scrollToKey(row.key, revealOperation);
    } else if (tagFilter !== null && allRows.some(holds)) setTagFilter(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the rows and operations it looks in are among these
  }, [jump, gameId, registry, rows, allRows, tagFilter]);
  // A filter set on a tag that was deleted shows everything again.
  useEffect(() => {
    if (tagFilter !== null && tags.data && !tags.data.some((t) => t.id === tagFilter)) setTagFilter(null);
  }, [tags.data, tagFilter]);

  const selectedRows = rows.filter((row) => selection.has(row.key));

  const showSingleFailures = (failures: Wording[]) => {
    if (failures.length === 0) return;
    const now = shellStore.get();
    if (now.view === "detail" && now.gameId === gameId) setSingleFailures(failures);
    else notify(() => failureLine(failures), "error");
  };

  const startSingle = async (kind: ModAction, row: ModRow) => {
    setSingleFailures([]);
    const outcome = await startModOperations(client, gameId, kind, [itemOf(row, kind)], false, actions.reuse);
    showSingleFailures(outcome.failures);
  };

  const toggle = (row: ModRow) => {
    if (!canWrite || batchMode || operationOf(row)) return;
    if (actionKey(row, "uninstall")) void startSingle("uninstall", row);
    else if (actionKey(row, "install")) void startSingle("install", row);
  };

  const agentRemove = (row: ModRow) =>
    actions.run(async () => {
      setDialog(null);
      await startSingle("remove", row);
    });

  const startBatch = async (kind: ModAction, chosen: readonly ModRow[]) => {
    if (running.current) return;
    running.current = true;
    const { rows: kindRows } = batchRows(chosen, kind);
    setBatchRun({ kind, count: kindRows.length });
    onBatchRunning(true);
    setBatchFailures([]);
    try {
      const outcome = await runBatch(client, gameId, kind, chosen, actions.writable && !listsFailed, actions.reuse);
      setSelection((current) => new Set([...current].filter((key) => !outcome.finished.includes(key))));
      setBatchFailures(outcome.failures);
      notify(outcome.notice);
    } catch (failure) {
      setBatchFailures([() => batchFailureText(failure)]);
    } finally {
      running.current = false;
      setBatchRun(null);
      onBatchRunning(false);
    }
  };

  const askBatch = (kind: ModAction) => {
    const { rows: kindRows, skipped } = batchRows(selectedRows, kind);
    if (kindRows.length === 0) return;
    if (kind === "remove") setDialog({ kind: "batch-remove", rows: kindRows, skipped });
    else void startBatch(kind, selectedRows);
  };

  const previewRollback = (record: InstallRecord) =>
    actions.run(async () => {
      const planId = replacementOf(record)?.transactionId;
      if (!planId) return;
      const plan = await invokeCommand<FilePlan | null>("get_file_plan", { planId });
      if (!plan || plan.id !== planId) throw new Error(translate("无法读取对应的替换事务。"));
      setDialog({ kind: "rollback", record, plan });
    });

  const reloadLists = () => {
    void client.invalidateQueries({ queryKey: [...installsKey(gameId)] });
    void client.invalidateQueries({ queryKey: [...libraryKey(gameId)] });
  };

  const allSelected = selectable.length > 0 && selectable.every((row) => selection.has(row.key));
  const someSelected = selectable.some((row) => selection.has(row.key));

  let body;
  if (installs.isPending || library.isPending) body = <LoadingStatus text={translate("正在读取 Mod…")} />;
  else if (allRows.length === 0) body = <EmptyState icon={<Package aria-hidden />} title={translate("暂无 Mod")} />;
  else if (rows.length === 0) body = <EmptyState icon={<Tags aria-hidden />} title={translate("没有使用此标签的 Mod")} />;
  else
    body = (
      <table className={`data-table mod-table${batchMode ? " mod-table-batch" : ""}`} aria-label={translate("Mod 管理")} aria-rowcount={rows.length + 1}>
        <thead>
          <tr aria-rowindex={1}>
            {batchMode ? (
              <th className="mod-select">
                <input
                  type="checkbox"
                  aria-label={translate("全选 Mod")}
                  checked={allSelected}
                  ref={(el) => {
                    if (el) el.indeterminate = someSelected && !allSelected;
                  }}
                  disabled={selectable.length === 0 || batchRun !== null}
                  onChange={() => setSelection(allSelected ? new Set() : new Set(selectable.map((r) => r.key)))}
                />
              </th>
            ) : null}
            <th>{translate("名称")}</th>
            <th className="mod-narrow-hide">{translate("版本")}</th>
            <th className="mod-narrow-hide">{translate("来源")}</th>
            <th>{translate("状态")}</th>
            <th className="mod-narrow-hide">{translate("安装时间")}</th>
            {batchMode ? null : <th className="sr-only">{translate("操作")}</th>}
          </tr>
        </thead>
        <tbody ref={windowed.listRef}>
          {windowRows(windowed, tableSpacer(columns), (item) => {
            const row = rows[item.index];
            const op = operationOf(row);
            const record = row.type === "install" ? row.item : undefined;
            const { source, project, unbound } = sourceCells(row);
            const hint = switchHint(row);
            const switchable = actionKey(row, "uninstall") !== undefined || actionKey(row, "install") !== undefined;
            const versionId = record?.downloadOrigin?.versionId;
            const canSelect = hasAnyAction(row) && !op;
            return (
              <tr
                key={row.key}
                ref={windowed.measure}
                data-index={item.index}
                aria-rowindex={item.index + 2}
                id={rowAnchor(op)}
                tabIndex={op ? -1 : undefined}
                className={op ? "mod-row-pending" : undefined}
              >
                {batchMode ? (
                  <td className="mod-select">
                    <input
                      type="checkbox"
                      aria-label={translate("选择 {name}", { name: row.item.name })}
                      checked={selection.has(row.key)}
                      disabled={!canSelect || batchRun !== null}
                      onChange={() =>
                        setSelection((current) => {
                          const next = new Set(current);
                          if (next.has(row.key)) next.delete(row.key);
                          else next.add(row.key);
                          return next;
                        })
                      }
                    />
                  </td>
                ) : null}
                <td className="cell-long">
                  <div className="mod-name">
                    {record ? <TagBadges record={record} tags={tagList} /> : null}
                    <Value className="mod-name-text value-text" text={row.item.name} />
                  </div>
                  <div className="muted mod-sub">
                    {row.type === "install" ? translate("{length} 个文件", { length: row.item.fileCount ?? 0 }) : <Value text={row.item.filename ?? ""} />}
                  </div>
                </td>
                <td className="mod-narrow-hide">
                  <div className="nowrap">{row.item.version || "—"}</div>
                  {versionId ? <div className="muted mod-sub">{translate("版本 ID：{versionId}", { versionId })}</div> : null}
                </td>
                <td className="mod-narrow-hide">
                  <div className="nowrap">{source}</div>
                  {project ? <div className="muted mod-sub">{translate("项目 ID：{projectId}", { projectId: project })}</div> : null}
                  {unbound ? <div className="muted mod-sub">{translate("未绑定下载记录")}</div> : null}
                </td>
                <td>
                  <span className="mod-state" title={hint}>
                    <button
                      type="button"
                      role="switch"
                      aria-checked={row.installed}
                      aria-label={row.item.name}
                      title={hint}
                      className="switch"
                      disabled={batchMode || op !== undefined || !canWrite || !switchable}
                      onClick={() => toggle(row)}
                    >
                      <span className="switch-thumb" aria-hidden />
                    </button>
                    <span className="mod-state-label">
                      {op && op.status !== "readback_failed" ? <Spinner /> : null}
                      {stateLabel(row, op)}
                    </span>
                  </span>
                </td>
                <td className="mod-narrow-hide nowrap">{record?.installedAt ? formatDateTime(record.installedAt) : "—"}</td>
                {batchMode ? null : (
                  <td>
                    <div className="mod-actions">
                      {record && record.status !== "planned" && record.status !== "rolled_back" ? (
                        <IconButton
                          label={translate("编辑 Mod 标签")}
                          icon={<Tags aria-hidden />}
                          disabled={!canWrite}
                          onClick={() => setDialog({ kind: "mod-tags", record })}
                        />
                      ) : null}
                      {record && replacementOf(record) ? (
                        <IconButton
                          label={translate("预览回滚替换")}
                          icon={<RotateCcw aria-hidden />}
                          disabled={!canWrite || installs.isFetching || op !== undefined}
                          onClick={() => void previewRollback(record)}
                        />
                      ) : null}
                      {row.removal ? (
                        <IconButton
                          label={translate(row.removal.kind === "plan" ? "取消安装计划" : "从管理列表删除")}
                          icon={<Trash2 aria-hidden />}
                          disabled={!canWrite || op !== undefined}
                          onClick={() => setDialog({ kind: "remove", row })}
                        />
                      ) : null}
                    </div>
                  </td>
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
    );

  return (
    <div className="mods-tab">
      <PendingConfirmations gameId={gameId} />
      <div className="toolbar mod-tag-bar">
        <div role="group" aria-label={translate("标签筛选")} className="segmented">
          <button
            type="button"
            aria-pressed={tagFilter === null}
            onClick={() => {
              setTagFilter(null);
              setSelection(new Set());
            }}
          >
            {translate("全部标签")}
          </button>
          {tagList.map((tag) => (
            <button
              key={tag.id}
              type="button"
              aria-pressed={tagFilter === tag.id}
              onClick={() => {
                setTagFilter(tag.id);
                setSelection(new Set());
              }}
            >
              <span className="mod-tag-dot" style={{ backgroundColor: tag.color }} aria-hidden />
              <Value text={tag.name} />
            </button>
          ))}
        </div>
        {tags.isError ? (
          <button type="button" className="button button-outline" onClick={() => void tags.refetch()}>
            <RefreshCw aria-hidden />
            {translate("重新读取标签")}
          </button>
        ) : null}
        <button type="button" className="button button-outline" disabled={!actions.writable} onClick={() => setDialog({ kind: "tags" })}>
          <Tags aria-hidden />
          {translate("管理标签")}
        </button>
        {listsFailed ? (
          <button type="button" className="button button-outline" onClick={reloadLists}>
            <RefreshCw aria-hidden />
            {translate("刷新 Mod 列表")}
          </button>
        ) : null}
      </div>
      {batchMode ? (
        <div className="toolbar batch-toolbar" role="toolbar" aria-label={translate("批量操作")}>
          <span className="batch-count">
            {batchRun
              ? translate("{value1}：正在提交 {length} 项", { value1: translate(batchActionLabels()[batchRun.kind]), length: batchRun.count })
              : translate("已选 {length} 项", { length: selectedRows.length })}
          </span>
          {KINDS.map((kind) => {
            const { rows: kindRows, skipped } = batchRows(selectedRows, kind);
            const label = translate(batchActionLabels()[kind]);
            const tip = translate("{value1}：{length} 项可执行{value3}", {
              value1: label,
              length: kindRows.length,
              value3: skipped > 0 ? translate("，{skipped} 项不适用", { skipped }) : "",
            });
            return (
              <button
                key={kind}
                type="button"
                title={tip}
                className={`button ${kind === "remove" ? "button-destructive" : "button-outline"}`}
                disabled={kindRows.length === 0 || !canWrite || batchRun !== null}
                onClick={() => askBatch(kind)}
              >
                {batchRun?.kind === kind ? <Spinner /> : null}
                {label}
              </button>
            );
          })}
        </div>
      ) : null}
      {batchFailures.length > 0 ? <p className="field-error">{failureLine(batchFailures)}</p> : null}
      <ErrorPanel error={installs.error} />
      <ErrorPanel error={library.error} />
      {body}
      {singleFailures.length > 0 ? <p className="field-error">{failureLine(singleFailures)}</p> : null}
      {dialog?.kind === "remove" ? (
        <RemoveModDialog gameId={gameId} row={dialog.row} writable={canWrite} onAgentRemove={agentRemove} onClose={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === "rollback" ? (
        <RollbackDialog gameId={gameId} record={dialog.record} plan={dialog.plan} writable={actions.writable} onClose={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === "tags" ? <TagManagerDialog gameId={gameId} tags={tagList} writable={actions.writable} onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === "mod-tags" ? (
        <ModTagsDialog
          gameId={gameId}
          record={dialog.record}
          tags={tagList}
          writable={actions.writable}
          onManage={() => setDialog({ kind: "tags" })}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "batch-remove" ? (
        <BatchRemoveDialog
          rows={dialog.rows}
          skipped={dialog.skipped}
          onClose={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            void startBatch("remove", selectedRows);
          }}
        />
      ) : null}
    </div>
  );
}
