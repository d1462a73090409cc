// The game diagnosis as the detail page runs it: its report record, the paged run under one
// current token, and the small rules its report view shows by.
import { useRef, useState } from "react";
import type { Tone } from "../../shared/components/widgets";
import { invokeCommand } from "../../shared/lib/invoke";
import { usePagedTask, type PageRequest } from "../../shared/lib/pagedTask";

export const LEGACY_ENCODINGS = ["windows-1252", "windows-1251", "gbk", "big5", "shift_jis"] as const;

export interface FileRecord {
  file?: string | null;
  kind: string;
  status: string;
  encoding?: string | null;
  truncated?: boolean;
  continued?: boolean;
  continues?: boolean;
  notes?: string[];
}

export interface FabricModEntry {
  id: string;
  version: string;
  line: number;
  nested: boolean;
}

export interface FabricStartup {
  status: string;
  file: string;
  modifiedAt: string | null;
  gameVersion: string | null;
  loaderVersion: string | null;
  startupLine: number | null;
  selectionLine: number | null;
  failureLine: number | null;
  declaredCount: number | null;
  mods: FabricModEntry[];
  omittedCount: number;
}

export interface JarEvidence {
  file: string;
  metadataStatus: string;
  id: string | null;
  version: string | null;
  ownership: string;
  logRelation: { status: string; line: number | null; version: string | null };
}

export interface FabricDiskReport {
  directory: string;
  status: string;
  jars: JarEvidence[];
}

export interface BethesdaPluginEntry {
  name: string;
  path: string;
  enabled: boolean;
  listLine: number;
  loadOrder: number;
  headerStatus: string;
  masters: string[];
  missingMasters: string[];
  unlistedMasters: string[];
  disabledMasters: string[];
  mastersAfterPlugin: string[];
  notes: string[];
}

export interface BethesdaPluginReport {
  status: string;
  plugins: BethesdaPluginEntry[];
  notes: string[];
}

export interface DiagnosticReport {
  gameId?: string;
  status: string;
  causes: { kind?: string; summary: string; basis: string }[];
  unknowns: string[];
  repairSuggestions: { description: string; fileOpsInput?: { ops: unknown[]; summary: string } | null }[];
  evidence: { id?: string; file: string; line?: number | null; text: string }[];
  logs?: { files?: FileRecord[]; nextCursor?: string | null } | null;
  fabricStartup?: FabricStartup;
  fabricDisk?: FabricDiskReport;
  bethesdaPlugins?: BethesdaPluginReport;
}

// A text cut to `limit` characters, marked with an ellipsis when cut.
export function cutText(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? `${chars.slice(0, limit).join("")}…` : text;
}

const READ_STATES: Record<string, string> = {
  read: "已读取",
  missing: "文件缺失",
  denied: "拒绝读取",
  binary: "二进制内容",
  unknown_encoding: "编码未知",
  io_error: "读取失败",
  limit_reached: "达到读取上限",
};

// The source text of a file's read state.
export function readStateLabel(status: string): string {
  return READ_STATES[status] ?? "读取状态未知";
}

export interface BethesdaCounts {
  missing: number;
  disabled: number;
  late: number;
}

export function bethesdaCounts(report: BethesdaPluginReport): BethesdaCounts {
  let missing = 0;
  let disabled = 0;
  let late = 0;
  for (const p of report.plugins) {
    missing += p.missingMasters.length;
    disabled += p.disabledMasters.length;
    late += p.mastersAfterPlugin.length;
  }
  return { missing, disabled, late };
}

// The badge over the plug-in header check: whether it could be checked, is incomplete, or ran
// its bounded check through; green only when that check found no missing master.
export function bethesdaBadge(report: BethesdaPluginReport): { label: string; tone: Tone } {
  if (report.status === "unavailable") return { label: "无法核实", tone: "warning" };
  const incomplete =
    report.status === "partial" ||
    report.plugins.some(
      (p) => p.headerStatus !== "parsed" || p.unlistedMasters.length > 0 || p.disabledMasters.length > 0 || p.mastersAfterPlugin.length > 0,
    );
  if (incomplete) return { label: "证据不完整", tone: "warning" };
  const clean = report.status === "scanned" && bethesdaCounts(report).missing === 0;
  return { label: "已完成有界检查", tone: clean ? "success" : "neutral" };
}

// One diagnosis run of a game, paged under one token. It lives with the detail page of the
// game: leaving the page or choosing another game stops it on the back end.
export function useDiagnosis(gameId: string) {
  const [encoding, setEncodingState] = useState<string>("");
  const encodingRef = useRef("");
  const [task, state] = usePagedTask<DiagnosticReport>(() => ({
    run: (page: PageRequest) => {
      const options: Record<string, unknown> = { page };
      if (!("cancel" in page) && encodingRef.current) options.legacyLogEncoding = encodingRef.current;
      return invokeCommand<DiagnosticReport>("diagnose_game", { gameId, options });
    },
    nextCursor: (report) => report.logs?.nextCursor ?? null,
  }));
  // Another encoding stops the run and drops its report.
  const setEncoding = (value: string) => {
    encodingRef.current = value;
    setEncodingState(value);
    task.clear();
  };
  return { task, state, encoding, setEncoding };
}

export type Diagnosis = ReturnType<typeof useDiagnosis>;
