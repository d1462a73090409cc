// Publication records of both kinds: manager plug-in publications and the legacy adapter package
// publications, their merged and paged list, and how a record's state reads.
import { useInfiniteQuery, type QueryClient } from "@tanstack/react-query";
import { CATALOGUE_KEY, PLUGINS_KEY } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import type { Tone } from "../../shared/components/widgets";
import { TRASH_KEY } from "../trash";
import { DRAFTS_KEY } from "./api";

export interface PublicationFile {
  name: string;
  size: number;
  sha256: string;
  text: string;
}

export interface ManagerListing {
  title: string;
  summary: string;
  description: string;
  tags: string[];
  cover?: unknown;
  coverUrl?: string | null;
  coverPng?: unknown;
}

export interface ManagerPublication {
  id: string;
  state: string;
  updatedAt: string;
  preview: {
    slug: string;
    version: string;
    originalVersion?: string | null;
    remoteVersion?: string | null;
    digest: string;
    destination?: string | null;
    tags?: string[];
    files?: PublicationFile[];
    target: { kind: string; pluginId?: number | string | null };
    source: { kind: string; draftId?: string | null; slug?: string | null };
    listing?: ManagerListing | null;
  };
  remote?: { id?: number | string | null; releaseId?: number | string | null; hidden?: boolean; reason?: string | null } | null;
}

export interface LegacyPublication {
  id: string;
  state: string;
  phase: string;
  fileId?: number | string | null;
  workId?: number | string | null;
  updatedAt: string;
  preview: {
    digest: string;
    package: {
      title: string;
      summary: string;
      description: string;
      workStatus: string;
      gameIds: (number | string)[];
      archiveName: string;
      archiveSize: number;
      archiveSha256: string;
      slug: string;
      version: string;
      tags?: string[];
      destination?: string | null;
      files?: PublicationFile[];
    };
  };
}

export type PublicationRecord = ManagerPublication | LegacyPublication;

export const MANAGER_PUBLICATIONS_KEY = ["manager-publications"] as const;
export const PLUGIN_PUBLICATIONS_KEY = ["plugin-publications"] as const;
export const MANAGER_PAGE = 50;
export const LEGACY_PAGE = 100;

export function isLegacy(record: PublicationRecord): record is LegacyPublication {
  const r = record as Partial<LegacyPublication>;
  return typeof r.phase === "string" && typeof r.preview?.package === "object" && r.preview.package !== null;
}

const PHASE_LABELS: Record<string, string> = {
  prepared: "待确认",
  createUploadPending: "正在创建上传",
  uploadCreated: "上传已创建",
  startUploadPending: "正在启动上传",
  uploadStarted: "等待传输",
  partPutPending: "正在传输",
  partUploaded: "文件已传输",
  completeUploadPending: "正在完成上传",
  awaitingScan: "等待安全扫描",
  uploadReady: "文件已就绪",
  publishWorkPending: "正在发布作品",
  completed: "已发布",
};

// The status as the user reads it (translated).
export function statusLabel(record: PublicationRecord): string {
  if (record.state === "unknown") return translate("未能确认发布");
  if (record.state === "error") return translate("发布失败");
  if (isLegacy(record)) {
    const label = PHASE_LABELS[record.phase];
    return label ? translate(label) : record.phase;
  }
  if (record.state === "completed") {
    if (record.remote?.hidden) {
      return record.preview.target.kind === "release" ? translate("新版已提交，插件仍已下架") : translate("已提交，插件已下架");
    }
    return translate("发布成功");
  }
  if (record.state === "pending") return translate("正在发布");
  if (record.preview.listing) return translate("待确认");
  return translate("历史预览");
}

export function statusTone(record: PublicationRecord): Tone {
  if (record.state === "error") return "error";
  if (record.state === "unknown" || record.state === "pending") return "warning";
  if (record.state === "completed") return !isLegacy(record) && record.remote?.hidden ? "warning" : "success";
  return "neutral";
}

export function targetLabel(record: ManagerPublication): string {
  return record.preview.target.kind === "release" ? translate("发布新版本") : translate("首次发布");
}

export function isReconcilable(record: PublicationRecord): boolean {
  if (!isLegacy(record)) return record.state === "unknown";
  if (record.fileId === null || record.fileId === undefined) return false;
  if (record.state === "intended") return record.phase === "awaitingScan";
  if (record.state === "unknown") return record.phase === "completeUploadPending" || record.phase === "publishWorkPending";
  return false;
}

// After any new state of a record: its list is read again, and a completed one refreshes what the
// publication changed.
export function afterRecordChange(client: QueryClient, record: PublicationRecord) {
  const legacy = isLegacy(record);
  void client.invalidateQueries({ queryKey: legacy ? PLUGIN_PUBLICATIONS_KEY : MANAGER_PUBLICATIONS_KEY });
  if (record.state !== "completed" || legacy) return;
  void client.invalidateQueries({ queryKey: PLUGINS_KEY });
  void client.invalidateQueries({ queryKey: CATALOGUE_KEY });
  if (record.preview.source.kind === "draft") {
    void client.invalidateQueries({ queryKey: DRAFTS_KEY });
    void client.invalidateQueries({ queryKey: TRASH_KEY });
  }
}

function usePagedList<T extends { id: string }>(key: readonly string[], command: string, size: number) {
  return useInfiniteQuery({
    queryKey: key,
    queryFn: ({ pageParam }) => invokeCommand<T[]>(command, { before: pageParam }),
    initialPageParam: null as string | null,
    // A further page exists only when the last one was full; it starts before that page's last record.
    getNextPageParam: (last: T[]) => (last.length === size ? last[last.length - 1].id : undefined),
    enabled: isDesktop(),
    retry: false,
  });
}

export function mergeRecords(lists: PublicationRecord[][]): PublicationRecord[] {
  return lists.flat().sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

export function usePublicationRecords() {
  const manager = usePagedList<ManagerPublication>([...MANAGER_PUBLICATIONS_KEY], "list_manager_publications", MANAGER_PAGE);
  const legacy = usePagedList<LegacyPublication>([...PLUGIN_PUBLICATIONS_KEY], "list_plugin_publications", LEGACY_PAGE);
  const records = mergeRecords([...(manager.data?.pages ?? []), ...(legacy.data?.pages ?? [])]);
  return {
    records,
    pending: manager.isPending || legacy.isPending,
    fetching: manager.isFetching || legacy.isFetching,
    errors: [manager.error, legacy.error].filter((e) => e),
    hasMore: manager.hasNextPage || legacy.hasNextPage,
    loadMore: () => {
      if (manager.hasNextPage) void manager.fetchNextPage();
      if (legacy.hasNextPage) void legacy.fetchNextPage();
    },
    refresh: () => {
      void manager.refetch();
      void legacy.refetch();
    },
  };
}
