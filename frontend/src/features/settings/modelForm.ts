// The model service form's draft and the rules it saves by: the rows of the model table, their
// names' validity, the reasoning-level summary, the provider list's pages, and the settings record
// written from a draft. Pure functions, so the form and its tests share one reading.
import { knownLevels, reasoningEffortLevels, reasoningEffortShortLabel, type ReasoningEffort } from "../agent";
import { translate } from "../../shared/i18n/translate";

export type PermissionMode = "request_approval" | "auto_approve" | "full_trust";

export interface StoredModel {
  id: string;
  display_name?: string | null;
  reasoning_levels?: string[] | null;
}

// The record of get_settings and set_settings.
export interface AppSettings {
  base_url: string;
  models: StoredModel[];
  model: string;
  api_key_ref: string | null;
  permission_mode: string;
  onboarding_completed: boolean;
}

export interface ModelMetadata {
  id: string;
  reasoningLevels: string[];
}

export interface ModelRow {
  // A stable key for the table while ids are edited.
  key: string;
  id: string;
  displayName: string;
  // The id as last confirmed (on leaving the id field); metadata is read for it.
  lookupId: string;
  // The row's own levels; null while not known.
  levels: ReasoningEffort[] | null;
}

export interface ModelDraft {
  baseUrl: string;
  rows: ModelRow[];
  defaultKey: string | null;
  permissionMode: PermissionMode;
}

export const MODEL_API_KEY_REF = "model.api_key";
export const MAX_MODEL_NAME_BYTES = 256;
export const PROVIDER_PAGE_SIZE = 100;
export const INVALID_MODEL_NAME_TEXT = "模型名称最多 256 字节，且不能包含控制字符。";
export const DUPLICATE_MODEL_ID_TEXT = "实际请求模型 ID 不能重复。";
export const HIDDEN_KEY_TEXT = "[已隐藏]";

export const PERMISSION_MODES: { mode: PermissionMode; label: string }[] = [
  { mode: "request_approval", label: "逐次审批（推荐）" },
  { mode: "auto_approve", label: "管理中的游戏目录内自动批准" },
  { mode: "full_trust", label: "完全信任" },
];

let rowCounter = 0;
export function newRowKey(): string {
  rowCounter += 1;
  return `row-${rowCounter}`;
}

export function modelRow(id: string, displayName = id, levels: ReasoningEffort[] | null = null): ModelRow {
  return { key: newRowKey(), id, displayName, lookupId: id, levels };
}

function permissionMode(value: string | null | undefined): PermissionMode {
  return value === "auto_approve" || value === "full_trust" ? value : "request_approval";
}

// The settings a form starts from when the stored ones cannot be read and the user chose to start
// over: nothing configured, the onboarding flag as the bootstrap record reports it.
export function emptySettings(onboardingCompleted: boolean): AppSettings {
  return {
    base_url: "",
    models: [],
    model: "",
    api_key_ref: null,
    permission_mode: "request_approval",
    onboarding_completed: onboardingCompleted,
  };
}

export function draftFromSettings(settings: AppSettings): ModelDraft {
  const rows = (settings.models ?? []).map((entry) =>
    modelRow(entry.id, entry.display_name ?? entry.id, Array.isArray(entry.reasoning_levels) ? knownLevels(entry.reasoning_levels) : null),
  );
  const model = settings.model ?? "";
  if (model && !rows.some((row) => row.id === model)) rows.unshift(modelRow(model));
  const chosen = rows.find((row) => row.id === model) ?? rows[0];
  return {
    baseUrl: settings.base_url ?? "",
    rows,
    defaultKey: chosen ? chosen.key : null,
    permissionMode: permissionMode(settings.permission_mode),
  };
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// At most 256 bytes of UTF-8 and no control character.
export function validModelName(text: string): boolean {
  return utf8Length(text) <= MAX_MODEL_NAME_BYTES && !/\p{Cc}/u.test(text);
}

export function namesValid(rows: ModelRow[]): boolean {
  return rows.every((row) => validModelName(row.id) && validModelName(row.displayName));
}

export function idsUnique(rows: ModelRow[]): boolean {
  const ids = rows.map((row) => row.id.trim());
  return new Set(ids).size === ids.length;
}

// A row's levels: its own, else the metadata's for its lookup id, else none known.
export function rowLevels(row: ModelRow, metadata: ModelMetadata[] | undefined): ReasoningEffort[] | null {
  if (row.levels) return row.levels;
  const found = metadata?.find((entry) => entry.id === row.lookupId);
  return found ? knownLevels(found.reasoningLevels) : null;
}

// Three or more consecutive levels read as "first → last", other levels are joined by ", ", and
// none reads "服务默认".
export function summarizeLevels(levels: readonly ReasoningEffort[] | null): string {
  const chosen = reasoningEffortLevels.filter((level) => levels?.includes(level));
  if (chosen.length === 0) return translate("服务默认");
  const parts: string[] = [];
  let start = 0;
  while (start < chosen.length) {
    let end = start;
    while (end + 1 < chosen.length && reasoningEffortLevels.indexOf(chosen[end + 1]) === reasoningEffortLevels.indexOf(chosen[end]) + 1) {
      end += 1;
    }
    if (end - start >= 2) {
      parts.push(`${reasoningEffortShortLabel(chosen[start])} → ${reasoningEffortShortLabel(chosen[end])}`);
    } else {
      for (let i = start; i <= end; i += 1) parts.push(reasoningEffortShortLabel(chosen[i]));
    }
    start = end + 1;
  }
  return parts.join(", ");
}

// The distinct lookup ids that metadata is asked for, sorted.
export function metadataIds(rows: ModelRow[]): string[] {
  return Array.from(new Set(rows.map((row) => row.lookupId.trim()).filter((id) => id !== "" && validModelName(id)))).sort();
}

export function pageCount(length: number): number {
  return Math.max(1, Math.ceil(length / PROVIDER_PAGE_SIZE));
}

export function pageSlice<T>(items: T[], page: number): T[] {
  return items.slice(page * PROVIDER_PAGE_SIZE, (page + 1) * PROVIDER_PAGE_SIZE);
}

// The provider's ids not yet in the table that hold `filter` (lower case).
export function providerCandidates(provider: string[], rows: ModelRow[], filter: string): string[] {
  const taken = new Set(rows.map((row) => row.id.trim()));
  const needle = filter.trim().toLowerCase();
  return provider.filter((id) => !taken.has(id) && id.toLowerCase().includes(needle));
}

// Every occurrence of the entered key in `text` replaced by "[已隐藏]".
export function hideKey(text: string, key: string | null): string {
  const secret = key?.trim();
  if (!secret) return text;
  return text.split(secret).join(translate(HIDDEN_KEY_TEXT));
}

// The row the default model comes from: the chosen one, else the first.
export function defaultRow(draft: ModelDraft): ModelRow | undefined {
  return draft.rows.find((row) => row.key === draft.defaultKey) ?? draft.rows[0];
}

// The settings record a save writes.
export function settingsToWrite(
  draft: ModelDraft,
  metadata: ModelMetadata[] | undefined,
  enteredKey: boolean,
  storedKeyRef: string | null,
  onboardingCompleted: boolean,
): AppSettings {
  const models = draft.rows.map((row) => {
    const id = row.id.trim();
    const name = row.displayName.trim();
    return { display_name: name || id, id, reasoning_levels: rowLevels(row, metadata) ?? [] };
  });
  const chosen = defaultRow(draft);
  return {
    base_url: draft.baseUrl.trim(),
    models,
    model: chosen ? chosen.id.trim() : "",
    api_key_ref: enteredKey ? MODEL_API_KEY_REF : storedKeyRef,
    permission_mode: draft.permissionMode,
    onboarding_completed: onboardingCompleted,
  };
}
