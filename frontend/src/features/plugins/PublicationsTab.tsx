// Publication records of both kinds, newest first, paged from the back end.
import { History, RefreshCw } from "lucide-react";
import { EmptyState, ErrorPanel, LoadingStatus, Spinner, ToneBadge } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { formatDateTime } from "../../shared/lib/format";
import { isLegacy, statusLabel, statusTone, targetLabel, usePublicationRecords, type PublicationRecord } from "./publications";

const dash = (value: unknown) => (value === null || value === undefined || value === "" ? "—" : String(value));

function packageCell(record: PublicationRecord): string {
  if (isLegacy(record)) return `${record.preview.package.title} ${record.preview.package.version} · ` + translate("旧版作品");
  return `${record.preview.slug} ${record.preview.version} · ${targetLabel(record)}`;
}

function remoteCell(record: PublicationRecord): string {
  if (isLegacy(record)) return translate("文件 {value1} / 作品 {value2}", { value1: dash(record.fileId), value2: dash(record.workId) });
  return translate("插件 {value1} / 版本 {value2}", {
    value1: dash(record.remote?.id ?? record.preview.target.pluginId),
    value2: dash(record.remote?.releaseId),
  });
}

export function PublicationsTab({ onOpen }: { onOpen: (record: PublicationRecord) => void }) {
  const list = usePublicationRecords();
  return (
    <section aria-label={translate("适配包发布记录")}>
      <div className="toolbar">
        <h2 className="card-title">{translate("适配包发布记录")}</h2>
        <button type="button" className="button button-outline" disabled={list.fetching} onClick={list.refresh}>
          {list.fetching ? <Spinner /> : <RefreshCw aria-hidden />}
          {translate("刷新记录")}
        </button>
      </div>
      {list.errors.map((error, index) => (
        <ErrorPanel key={index} error={error} />
      ))}
      {list.pending && list.records.length === 0 ? (
        <LoadingStatus text={translate("正在读取发布记录…")} />
      ) : list.records.length === 0 ? (
        <EmptyState icon={<History aria-hidden />} title={translate("暂无发布记录")} />
      ) : (
        <table className="data-table">
          <thead>
            <tr>
              <th>{translate("适配包")}</th>
              <th>{translate("发布状态")}</th>
              <th>{translate("远端标识")}</th>
              <th>{translate("更新时间")}</th>
              <th>{translate("操作")}</th>
            </tr>
          </thead>
          <tbody>
            {list.records.map((record) => (
              <tr key={`${isLegacy(record) ? "legacy" : "manager"}:${record.id}`}>
                <td className="cell-long">{packageCell(record)}</td>
                <td>
                  <ToneBadge tone={statusTone(record)}>{statusLabel(record)}</ToneBadge>
                </td>
                <td className="mono">{remoteCell(record)}</td>
                <td className="nowrap">{formatDateTime(record.updatedAt)}</td>
                <td>
                  <button type="button" className="button button-ghost" onClick={() => onOpen(record)}>
                    {translate("查看")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {list.hasMore ? (
        <button type="button" className="button button-outline" disabled={list.fetching} onClick={list.loadMore}>
          {translate("加载更早的发布记录")}
        </button>
      ) : null}
    </section>
  );
}
