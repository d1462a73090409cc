// The snapshots tab: a labelled snapshot of the game folder is planned and goes to plan review;
// the list offers a restore plan for each snapshot.
import { useQueryClient } from "@tanstack/react-query";
import { Camera, History } from "lucide-react";
import { useCallback, useMemo, useState } from "react";
import type { FilePlan } from "../../shared/records/plans";
import { tableSpacer, windowRows } from "../../shared/components/WindowSpacer";
import { ErrorPanel, Spinner, Value } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { formatBytes, formatDateTime } from "../../shared/lib/format";
import { invokeCommand } from "../../shared/lib/invoke";
import { useWindowedList } from "../../shared/lib/useWindowedList";
import { shellStore } from "../../shared/stores/shellStore";
import { refreshAfterPlan, useSnapshots } from "./api";
import type { PageActions } from "./ModsTab";

export interface Snapshot {
  id: string;
  label: string;
  file_count: number;
  total_size: number;
  created_at: string;
}

export function SnapshotsTab({ gameId, actions }: { gameId: string; actions: PageActions }) {
  const client = useQueryClient();
  const snapshots = useSnapshots(gameId);
  const [label, setLabel] = useState("");
  const canWrite = actions.writable && !actions.busy;
  const refresh = () => refreshAfterPlan(client, gameId);

  const create = () =>
    actions.run(async () => {
      const [, plan] = await invokeCommand<[Snapshot, FilePlan]>("snapshot_create", { gameId, label: label.trim() });
      shellStore.reviewPlan(plan, refresh);
    });

  const restore = (snapshot: Snapshot) =>
    actions.run(async () => {
      const plan = await invokeCommand<FilePlan>("restore_snapshot", { gameId, snapshotId: snapshot.id });
      shellStore.reviewPlan(plan, refresh);
    });

  const list = useMemo(() => (snapshots.data ?? []) as Snapshot[], [snapshots.data]);
  // Only the snapshots in view are drawn.
  const windowed = useWindowedList<HTMLTableSectionElement>({
    count: list.length,
    estimateSize: 48,
    getItemKey: useCallback((i: number) => list[i].id, [list]),
  });
  return (
    <div className="snapshots-tab">
      <form
        className="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          if (label.trim() && canWrite) void create();
        }}
      >
        <label className="field">
          <span className="field-label">{translate("快照名称")}</span>
          <input className="input" value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <button type="submit" className="button button-primary" disabled={!canWrite || label.trim() === ""}>
          {actions.busy ? <Spinner /> : <Camera aria-hidden />}
          {translate("预览创建快照")}
        </button>
      </form>
      <ErrorPanel error={snapshots.error} />
      {snapshots.isLoading ? <Spinner /> : null}
      {snapshots.data && list.length === 0 ? <p className="muted">{translate("尚无快照")}</p> : null}
      {list.length > 0 ? (
        <table className="data-table snapshot-table" aria-rowcount={list.length + 1}>
          <thead>
            <tr aria-rowindex={1}>
              <th>{translate("名称")}</th>
              <th>{translate("文件")}</th>
              <th>{translate("大小")}</th>
              <th>{translate("创建时间")}</th>
              <th>
                <span className="sr-only">{translate("操作")}</span>
              </th>
            </tr>
          </thead>
          <tbody ref={windowed.listRef}>
            {windowRows(windowed, tableSpacer(5), ({ index }) => {
              const s = list[index];
              return (
                <tr key={s.id} ref={windowed.measure} data-index={index} aria-rowindex={index + 2}>
                  <td className="snapshot-label cell-long">
                    <Value text={s.label} />
                  </td>
                  <td className="nowrap">{s.file_count}</td>
                  <td className="nowrap">{formatBytes(s.total_size)}</td>
                  <td className="nowrap">{formatDateTime(s.created_at)}</td>
                  <td className="nowrap">
                    <button type="button" className="button button-outline" disabled={!canWrite} onClick={() => void restore(s)}>
                      <History aria-hidden />
                      {translate("恢复预览")}
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : null}
    </div>
  );
}
