// The mods tab's rows: one per install record, then one per library archive that no record refers
// to, each with what installing, uninstalling or removing it would mean.
import { translate } from "../../shared/i18n/translate";
import type { ModAction, Operation } from "../agent";

export interface DownloadOrigin {
  sourceId?: string | null;
  projectId?: string | null;
  versionId?: string | null;
  artifactId?: string | null;
}

export interface InstallMetadata {
  libraryEntryId?: string | null;
  replacesInstallId?: string | null;
  transactionId?: string | null;
  [key: string]: unknown;
}

export interface InstallRecord {
  id: string;
  gameId: string;
  name: string;
  version?: string | null;
  status: string;
  // How many files the install wrote (the list sends the count, not the files).
  fileCount?: number | null;
  source?: string | null;
  downloadOrigin?: DownloadOrigin | null;
  metadata?: InstallMetadata | null;
  tagIds?: string[] | null;
  installedAt?: string | null;
}

export interface LibraryEntry {
  artifactId: string;
  gameId: string | null;
  name: string;
  version?: string | null;
  filename?: string | null;
  sourceId?: string | null;
}

export interface ModTag {
  id: string;
  name: string;
  color: string;
}

export type RemovalKind = "installed" | "plan" | "record" | "archive";

export interface Removal {
  kind: RemovalKind;
  id: string;
  name: string;
}

export interface ModTarget {
  gameId: string;
  installId?: string;
  artifactId?: string;
}

export type ModRow =
  | { key: string; type: "install"; item: InstallRecord; target: ModTarget; installed: boolean; install?: LibraryEntry; removal?: Removal }
  | { key: string; type: "archive"; item: LibraryEntry; target: ModTarget; installed: false; install: LibraryEntry; removal: Removal };

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

// The archive an install record came from: its library entry, else the artifact of its download.
export function artifactOf(record: InstallRecord): string | undefined {
  return text(record.metadata?.libraryEntryId) ?? text(record.downloadOrigin?.artifactId);
}

const INSTALLED = new Set(["installed", "enabled"]);
const LIVE = new Set(["installed", "enabled", "partially_restored"]);
const REINSTALLABLE = new Set(["uninstalled", "rolled_back", "superseded", "purged"]);
const RECORD_ONLY = new Set(["uninstalled", "rolled_back", "purged"]);

function removalKind(status: string): RemovalKind | undefined {
  if (INSTALLED.has(status)) return "installed";
  if (status === "planned") return "plan";
  if (RECORD_ONLY.has(status)) return "record";
  return undefined;
}

export function buildModRows(gameId: string, installs: readonly InstallRecord[] | undefined, library: readonly LibraryEntry[] | undefined): ModRow[] {
  if (!installs) return [];
  const entries = library ?? [];
  const entryOf = (artifactId: string | undefined) => (artifactId === undefined ? undefined : entries.find((e) => e.artifactId === artifactId));
  const liveArtifacts = new Set(
    installs
      .filter((r) => LIVE.has(r.status))
      .map(artifactOf)
      .filter((a): a is string => a !== undefined),
  );
  const referenced = new Set(installs.map(artifactOf).filter((a): a is string => a !== undefined));
  const rows: ModRow[] = installs.map((record) => {
    const artifactId = artifactOf(record);
    const kind = removalKind(record.status);
    const install = REINSTALLABLE.has(record.status) && artifactId !== undefined && !liveArtifacts.has(artifactId) ? entryOf(artifactId) : undefined;
    return {
      key: `install:${record.id}`,
      type: "install",
      item: record,
      target: { gameId, installId: record.id, ...(artifactId !== undefined ? { artifactId } : {}) },
      installed: INSTALLED.has(record.status),
      ...(install ? { install } : {}),
      ...(kind ? { removal: { kind, id: record.id, name: record.name } } : {}),
    };
  });
  for (const entry of entries) {
    if (referenced.has(entry.artifactId)) continue;
    rows.push({
      key: `archive:${entry.artifactId}`,
      type: "archive",
      item: entry,
      target: { gameId, artifactId: entry.artifactId },
      installed: false,
      install: entry,
      removal: { kind: "archive", id: entry.artifactId, name: entry.name },
    });
  }
  return rows;
}

// The key under which a row takes an action; two rows with one key are one piece of work.
export function actionKey(row: ModRow, action: ModAction): string | undefined {
  if (action === "install") return row.install ? `install:${row.install.artifactId}` : undefined;
  if (action === "uninstall") return row.installed && row.target.installId ? `uninstall:${row.target.installId}` : undefined;
  return row.removal ? `${row.removal.kind}:${row.removal.id}` : undefined;
}

export function hasAnyAction(row: ModRow): boolean {
  return (["install", "uninstall", "remove"] as const).some((action) => actionKey(row, action) !== undefined);
}

export function rowName(row: ModRow): string {
  return row.item.name;
}

const STATUS_LABELS: Record<string, string> = {
  installed: "已安装",
  enabled: "已安装",
  superseded: "已被替换",
  uninstalled: "已卸载",
  rolled_back: "已卸载（已回滚）",
  partially_restored: "部分文件已恢复",
  pending: "待执行",
  planned: "待审批",
  purged: "已永久删除",
};

const PENDING_LABELS: Record<Operation["kind"], string> = { install: "安装中…", uninstall: "卸载中…", remove: "删除中…" };

// The state text of a row: the registry's operation while one is pending, else the record's status.
export function stateLabel(row: ModRow, operation: Operation | undefined): string {
  if (operation) return translate(operation.status === "readback_failed" ? "状态待核实" : PENDING_LABELS[operation.kind]);
  if (row.type === "archive") return translate("待安装");
  const label = STATUS_LABELS[row.item.status];
  return label ? translate(label) : row.item.status;
}

// The switch's tooltip: what toggling does, or why it cannot.
export function switchHint(row: ModRow): string | undefined {
  if (row.installed) return translate("使用 Agent 卸载");
  if (row.install) return translate(row.type === "install" ? "使用 Agent 重新安装" : "使用 Agent 安装");
  if (row.type === "install" && row.item.status === "partially_restored") return translate("部分恢复：需先处理剩余回收站文件");
  if (row.type === "install" && row.item.status === "planned") return translate("此安装计划尚未执行。如需重新安装，请先处理或取消旧计划。");
  return undefined;
}

// A record that replaced an earlier version and can be rolled back to it.
export function replacementOf(record: InstallRecord): { transactionId: string; replacesInstallId: string } | undefined {
  if (record.status !== "enabled") return undefined;
  const transactionId = text(record.metadata?.transactionId);
  const replacesInstallId = text(record.metadata?.replacesInstallId);
  return transactionId && replacesInstallId ? { transactionId, replacesInstallId } : undefined;
}

// The rows of a batch of one action: selected rows in order, each action key once.
export function batchRows(selected: readonly ModRow[], action: ModAction): { rows: ModRow[]; skipped: number } {
  const seen = new Set<string>();
  const rows: ModRow[] = [];
  for (const row of selected) {
    const key = actionKey(row, action);
    if (key === undefined || seen.has(key)) continue;
    seen.add(key);
    rows.push(row);
  }
  return { rows, skipped: selected.length - rows.length };
}
