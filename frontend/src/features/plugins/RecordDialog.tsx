// One publication record: its content, its details and files, publishing an intended manager
// record, and settling a record whose outcome is uncertain.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { adapterCoverUrl, PublicationContent } from "../../shared/components/PublicationContent";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, ToneBadge, withPathBreaks } from "../../shared/components/widgets";
import { PLATFORM_NAME } from "./catalog";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { formatBytes } from "../../shared/lib/format";
import { invokeCommand } from "../../shared/lib/invoke";
import {
  afterRecordChange,
  isLegacy,
  isReconcilable,
  statusLabel,
  statusTone,
  targetLabel,
  type LegacyPublication,
  type ManagerPublication,
  type PublicationFile,
  type PublicationRecord,
} from "./publications";

export const PUBLISH_CONFIRMATION = "PUBLISH_PLUGIN";
const IDEOGRAPHIC_SPACE = "\u3000";

type Action = "publish" | "reconcile" | "auto" | "reload";

// What each action is doing, said while it holds the dialog open.
const ACTION_TEXTS: Readonly<Record<Action, string>> = {
  publish: "正在发布",
  reconcile: "正在确认发布…",
  auto: "正在确认发布…",
  reload: "正在读取发布记录…",
};

const text = (value: unknown) => (value === null || value === undefined || value === "" ? "—" : String(value));

function describe(record: PublicationRecord): string {
  if (isLegacy(record)) return `${PLATFORM_NAME} · ` + translate("旧版普通作品");
  const { preview } = record;
  const from = preview.target.kind === "release" && preview.remoteVersion ? `${preview.remoteVersion} → ` : "";
  return `${PLATFORM_NAME} · ${targetLabel(record)}${IDEOGRAPHIC_SPACE}${from}${preview.version}`;
}

function Files({ files }: { files: PublicationFile[] | undefined }) {
  if (!files || files.length === 0) return null;
  return (
    <section aria-label={translate("文件原文")}>
      <h4>{translate("文件原文")}</h4>
      {files.map((file) => (
        <details key={file.name}>
          <summary>
            <span className="mono">{file.name}</span> <span className="muted">{formatBytes(file.size)}</span>
          </summary>
          <p className="mono">{`SHA-256 ${file.sha256}`}</p>
          <pre className="mono file-text">{file.text}</pre>
        </details>
      ))}
    </section>
  );
}

function ManagerDetails({ record }: { record: ManagerPublication }) {
  const { preview, remote } = record;
  const source =
    preview.source.kind === "draft"
      ? translate("草稿 · {draftId}", { draftId: text(preview.source.draftId) })
      : translate("已安装适配包 · {slug}", { slug: text(preview.source.slug) });
  return (
    <dl className="facts">
      <dt>{translate("来源")}</dt>
      <dd>{source}</dd>
      <dt>{translate("适配包")}</dt>
      <dd className="mono">{preview.slug}</dd>
      {preview.originalVersion ? (
        <>
          <dt>{translate("本地版本")}</dt>
          <dd>{preview.originalVersion}</dd>
        </>
      ) : null}
      <dt>{translate("目标插件")}</dt>
      <dd>{preview.target.pluginId !== null && preview.target.pluginId !== undefined ? `#${preview.target.pluginId}` : translate("新建管理器插件")}</dd>
      {!preview.listing ? (
        <>
          <dt>{translate("版本标签")}</dt>
          <dd>{preview.tags && preview.tags.length > 0 ? preview.tags.join(", ") : translate("无标签")}</dd>
        </>
      ) : null}
      <dt>{translate("发布地址")}</dt>
      <dd className="mono">{withPathBreaks(text(preview.destination))}</dd>
      <dt>{translate("审批摘要")}</dt>
      <dd className="mono">{preview.digest}</dd>
      {remote ? (
        <>
          <dt>{translate("远端插件 ID")}</dt>
          <dd className="mono">{text(remote.id)}</dd>
          <dt>{translate("远端版本 ID")}</dt>
          <dd className="mono">{text(remote.releaseId)}</dd>
          {remote.hidden && remote.reason ? (
            <>
              <dt>{translate("下架原因")}</dt>
              <dd>{remote.reason}</dd>
            </>
          ) : null}
        </>
      ) : null}
    </dl>
  );
}

function LegacyDetails({ record }: { record: LegacyPublication }) {
  const pkg = record.preview.package;
  return (
    <dl className="facts">
      <dt>{translate("标题")}</dt>
      <dd>{pkg.title}</dd>
      <dt>{translate("摘要")}</dt>
      <dd>{pkg.summary}</dd>
      <dt>{translate("描述")}</dt>
      <dd className="publication-description">{pkg.description}</dd>
      <dt>{translate("公开状态")}</dt>
      <dd>{pkg.workStatus}</dd>
      <dt>{translate("游戏 ID")}</dt>
      <dd className="mono">{pkg.gameIds.join(", ") || "—"}</dd>
      <dt>{translate("ZIP 文件")}</dt>
      <dd>{`${pkg.archiveName} · ${formatBytes(pkg.archiveSize)}`}</dd>
      <dt>ZIP SHA-256</dt>
      <dd className="mono">{pkg.archiveSha256}</dd>
      <dt>{translate("发布记录 ID")}</dt>
      <dd className="mono">{record.id}</dd>
      <dt>{translate("远端标识")}</dt>
      <dd className="mono">{translate("文件 {value1} / 作品 {value2}", { value1: text(record.fileId), value2: text(record.workId) })}</dd>
    </dl>
  );
}

export function RecordDialog({ initial, onClose }: { initial: PublicationRecord; onClose: () => void }) {
  const client = useQueryClient();
  const writable = useWritable();
  const [record, setRecord] = useState<PublicationRecord>(initial);
  const [action, setAction] = useState<Action | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [unconfirmed, setUnconfirmed] = useState(false);
  const [reloadFailed, setReloadFailed] = useState(false);
  const [reconcileResult, setReconcileResult] = useState<string | null>(null);
  const autoTried = useRef(false);
  const actionRef = useRef(false);

  const legacy = isLegacy(record);
  const listing = legacy ? null : (record.preview.listing ?? null);
  const oldCover = !!listing && listing.coverPng !== undefined && listing.coverPng !== null && listing.coverPng !== false;
  const canPublish = !legacy && record.state === "intended" && !!listing && !oldCover && !reloadFailed;
  const reconcilable = isReconcilable(record);

  const show = (next: PublicationRecord) => {
    setRecord(next);
    afterRecordChange(client, next);
  };

  // One action at a time; the ref closes the gap before React re-renders.
  const run = async (kind: Action, body: () => Promise<void>) => {
    if (actionRef.current) return;
    actionRef.current = true;
    // Once the user acted, the dialog no longer settles the record by itself.
    autoTried.current = true;
    setAction(kind);
    try {
      await body();
    } finally {
      actionRef.current = false;
      setAction(null);
    }
  };

  const reload = async (): Promise<PublicationRecord> => {
    const next = await invokeCommand<PublicationRecord>(legacy ? "get_plugin_publication" : "get_manager_publication", { id: record.id });
    show(next);
    return next;
  };

  const publish = () =>
    run("publish", async () => {
      if (legacy) return;
      setError(null);
      try {
        const next = await invokeCommand<ManagerPublication>("publish_manager_publication", {
          id: record.id,
          digest: record.preview.digest,
          confirmation: PUBLISH_CONFIRMATION,
        });
        if (next.state === "unknown") setUnconfirmed(true);
        show(next);
      } catch (failure) {
        // The publication may have gone through: what the record shows now wins over the error.
        try {
          const next = await reload();
          if (next.state !== "completed" && next.state !== "unknown") setError(failure);
        } catch {
          setReloadFailed(true);
          setError(failure);
        }
      }
    });

  const reconcile = (kind: "reconcile" | "auto") =>
    run(kind, async () => {
      setError(null);
      try {
        const result = await invokeCommand<string>(legacy ? "reconcile_plugin_publication" : "reconcile_manager_publication", { id: record.id });
        setReconcileResult(typeof result === "string" ? result : "unconfirmed");
        try {
          await reload();
        } catch (failure) {
          setReloadFailed(true);
          setError(failure);
        }
      } catch (failure) {
        setError(failure);
      }
    });

  const refreshAfterFailedReload = () =>
    run("reload", async () => {
      try {
        await reload();
        setReloadFailed(false);
        setError(null);
      } catch (failure) {
        setError(failure);
      }
    });

  // An unknown manager record is settled once by itself when its dialog opens.
  useEffect(() => {
    if (autoTried.current || legacy || record.state !== "unknown") return;
    if (!writable || action || unconfirmed || reconcileResult !== null || error) return;
    void reconcile("auto");
  });

  const busy = action !== null;
  const contentListing = listing
    ? {
        title: listing.title,
        summary: listing.summary,
        description: listing.description,
        tags: listing.tags ?? [],
        coverUrl: oldCover ? adapterCoverUrl(legacy ? undefined : record.preview.files) : listing.coverUrl,
      }
    : null;
  const files = legacy ? record.preview.package.files : record.preview.files;
  const details = legacy ? <LegacyDetails record={record} /> : <ManagerDetails record={record} />;

  let note: string | null = null;
  if (record.state === "unknown") {
    if (legacy && reconcileResult === null) {
      note = reconcilable
        ? translate("远端可能已经收到本次发布，请先核对结果。")
        : translate("请在 {value1}核对该作品的发布结果。", { value1: PLATFORM_NAME });
    } else if (!legacy && action !== "auto" && action !== "reconcile" && !error) {
      note = translate("暂时无法确认此版本是否已发布。可稍后刷新状态，无需重新发布。");
    }
  }

  const offerReconcile = reconcilable && writable && action !== "auto" && !reloadFailed;
  return (
    <ModalFrame
      title={legacy ? translate("旧版作品发布记录") : translate("发布插件")}
      description={describe(record)}
      onClose={onClose}
      busy={action === null ? null : translate(ACTION_TEXTS[action])}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {canPublish ? translate("取消") : translate("关闭")}
          </button>
          {reloadFailed ? (
            <button type="button" className="button button-outline" disabled={busy} onClick={() => void refreshAfterFailedReload()}>
              {action === "reload" ? <Spinner /> : null}
              {translate("刷新发布状态")}
            </button>
          ) : null}
          {offerReconcile ? (
            <button type="button" className="button button-outline" disabled={busy} onClick={() => void reconcile("reconcile")}>
              {action === "reconcile" ? <Spinner /> : null}
              {legacy ? translate("核对远端状态") : translate("刷新发布状态")}
            </button>
          ) : null}
          {canPublish ? (
            <button type="button" className="button button-primary" disabled={busy || !writable} onClick={() => void publish()}>
              {action === "publish" ? <Spinner /> : null}
              {translate("发布")}
            </button>
          ) : null}
        </>
      }
    >
      {action === "auto" ? <LoadingStatus text={translate("正在确认发布…")} /> : null}
      {oldCover ? (
        <p role="note" className="warning-box">
          {translate("这是旧版像素封面预览，请关闭后重新点击「发布插件」使用游戏封面。")}
        </p>
      ) : null}
      {note ? (
        <p role="note" className="approval-note">
          {note}
        </p>
      ) : null}
      {legacy && reconcileResult !== null ? (
        <p role="status">{reconcileResult === "verified" ? translate("已核实远端状态") : translate("尚未核实，发布状态保持不变")}</p>
      ) : null}
      <ErrorPanel error={error} />
      {contentListing ? (
        <>
          <ToneBadge tone={statusTone(record)}>{statusLabel(record)}</ToneBadge>
          <PublicationContent publication={contentListing} />
          <details>
            <summary>{translate("查看发布文件")}</summary>
            {details}
            <Files files={files} />
          </details>
        </>
      ) : (
        <>
          <p>
            <MonoText>{legacy ? record.preview.package.slug : record.preview.slug}</MonoText>
            {` · ${legacy ? record.preview.package.version : record.preview.version} `}
            <ToneBadge tone={statusTone(record)}>{statusLabel(record)}</ToneBadge>
          </p>
          {details}
          <Files files={files} />
        </>
      )}
    </ModalFrame>
  );
}
