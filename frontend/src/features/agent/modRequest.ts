// Installs, uninstalls and removals asked of the agent in a user message of fixed wording, marked
// with a machine-readable origin; and the recognition of such a message when it is read back.
import { fillPlaceholders, translateIn } from "../../shared/i18n/translate";
import { currentLocale } from "../../shared/i18n/localeStore";
import type { LocaleCode } from "../../shared/i18n/locales";
import { isRecord } from "./events";
import storedWording from "./storedRequestWording.json";

export type ModAction = "install" | "uninstall" | "remove";
export type ModTarget = { gameId: string; artifactId: string } | { gameId: string; installId: string };

export interface ModRequestOrigin {
  kind: "mod_request";
  version: 1;
  action: ModAction;
  batch: boolean;
  targets: ModTarget[];
}

export interface RecognizedModRequest {
  kind: ModAction;
  batch: boolean;
  gameId: string;
  ids: string[];
}

const ACTIONS: readonly ModAction[] = ["install", "uninstall", "remove"];

const MESSAGE = "我已在游戏详情中明确选择{intent}。目标（精确 ID）：{targets}。{workflow}";
// The Chinese message around its intent, as stored messages are read back.
const MESSAGE_PREFIX = MESSAGE.slice(0, MESSAGE.indexOf("{intent}"));
const TARGETS_MARKER = MESSAGE.slice(MESSAGE.indexOf("{intent}") + "{intent}".length, MESSAGE.indexOf("{targets}"));
const INSTALL_TEXT =
  "请按系统安装 Skill，先用 {matchModInstall} 核对本地归档和适配规则。仅在本地证据不足时，先通过来源 MCP 查阅作者说明；若 MCP 无法提供足够说明，再用 Playwright 查阅对应发布页。只有本地证据和作者说明都不足以确定安装方式，或需要我决定可选偏好时，才向我提问。确定后用 {installLibraryMod} 申请安装，不要替换成其他游戏或归档。";
const INSPECTION_TEXT =
  "请先读取 {skill} Skill，再用 {inspectInstall} 核对每条记录，按 {recommendedAction} 和 Skill 处理。不要按名称匹配或操作清单外的安装记录。";
const MISSING_FILES_TEXT = "如果报告为 {forgetMissingFiles}（清单文件全部缺失，且无覆盖、共享或替换关系），{nextStep}";
const FORGET_TEXT = "直接调用 {forgetCall}，仅移除这条管理记录，无需卸载或回滚。";
const KEEP_TEXT = "只说明清单文件已不在，保留管理记录和库条目，不执行写操作，不报告卸载成功。";
const BRANCH_TEXT =
  "仅在 {safeUninstall} 时用 {uninstallMod}；在 {rollbackInstall} 或 {rollbackReplacement} 时，用报告中的事务 ID（{transactionId}）和相同的 {gameId}、{installId} 申请 {rollbackTransaction}。";
const AFTER_SUCCESS_TEXT = "在这些卸载或回滚分支中，成功后才对同一记录调用 {forgetUninstalledMod}。";
const OTHER_PROBLEMS_TEXT = "其他异常先说明原因和冲突并提交审核，未解决前保留管理记录。";
const ITEM_BY_ITEM_TEXT =
  "请在本次会话逐项处理上述目标，每次工具调用仅使用当前项的精确 ID。某项无法处理时记录原因，继续处理其余独立项。最终按项汇总实际结果。";
const SHARED_PATHS_TEXT = "批量卸载或删除遇到共享路径时，先处理本批中可回滚的记录。每成功一项，重新检查受影响的已选记录，再继续处理。";
// Wording of requests stored by earlier versions, never shown: it is only compared with stored
// messages, so it lives beside the code as data rather than among the texts to translate.
const OLDER = storedWording;

const BATCH_INTENTS: Record<ModAction, string> = {
  install: "批量安装以下 {count} 个 Mod",
  uninstall: "批量卸载以下 {count} 个 Mod",
  remove: "批量删除以下 {count} 个 Mod",
};
const SINGLE_INTENTS: Record<ModAction, string> = {
  install: "为此游戏安装这一项 Mod",
  uninstall: "卸载并保留在管理中这一条安装记录",
  remove: "从管理列表删除这一条安装记录",
};
const BATCH_LABELS: Record<ModAction, string> = { install: "批量安装", uninstall: "批量卸载", remove: "批量删除" };

// Tool names and fields stay as they are in every language.
const TOOL_NAMES = {
  matchModInstall: "match_mod_install",
  installLibraryMod: "install_library_mod",
  skill: "system-mod-uninstall",
  inspectInstall: "inspect_install",
  recommendedAction: "reconciliation.recommendedAction",
  forgetMissingFiles: "forget_missing_files",
  forgetCall: "forget_uninstalled_mod({game_id, install_id})",
  safeUninstall: "safe_uninstall",
  uninstallMod: "uninstall_mod",
  rollbackInstall: "rollback_install",
  rollbackReplacement: "rollback_replacement",
  transactionId: "transaction_id",
  gameId: "game_id",
  installId: "install_id",
  rollbackTransaction: "rollback_transaction",
  forgetUninstalledMod: "forget_uninstalled_mod",
};

export function batchActionLabels(): Record<ModAction, string> {
  return BATCH_LABELS;
}

function idKey(action: ModAction): "artifactId" | "installId" {
  return action === "install" ? "artifactId" : "installId";
}

function joinerOf(locale: LocaleCode): string {
  return locale === "zh-CN" || locale === "ja" ? "" : " ";
}

interface WorkflowVariant {
  sharedPaths: boolean;
  // The single-target inspection text that speaks of "that record" rather than "each record".
  singleRecordWording: boolean;
}
const CURRENT: WorkflowVariant = { sharedPaths: true, singleRecordWording: false };

function workflowText(locale: LocaleCode, action: ModAction, batch: boolean, variant: WorkflowVariant = CURRENT): string {
  const t = (text: string, args: Record<string, string> = {}) => translateIn(locale, text, { ...TOOL_NAMES, ...args });
  const j = joinerOf(locale);
  const parts: string[] = [];
  if (action === "install") parts.push(t(INSTALL_TEXT));
  else {
    let inspection = t(INSPECTION_TEXT);
    if (variant.singleRecordWording) inspection = inspection.replace(OLDER.eachRecord, OLDER.thatRecord).replace(OLDER.outsideList, OLDER.otherRecords);
    const nextStep = action === "remove" ? t(FORGET_TEXT) : t(KEEP_TEXT);
    parts.push(inspection, t(MISSING_FILES_TEXT, { nextStep }), t(BRANCH_TEXT));
    if (action === "remove") parts.push(t(AFTER_SUCCESS_TEXT));
    parts.push(t(OTHER_PROBLEMS_TEXT));
  }
  if (batch) {
    parts.push(t(ITEM_BY_ITEM_TEXT));
    if (action !== "install" && variant.sharedPaths) parts.push(t(SHARED_PATHS_TEXT));
  }
  return parts.join(j);
}

function targetsText(action: ModAction, targets: readonly ModTarget[], batch: boolean): string {
  const key = idKey(action);
  const written = targets.map((target) => ({ gameId: target.gameId, [key]: (target as Record<string, string>)[key] }));
  return JSON.stringify(batch ? written : written[0]);
}

function messageText(locale: LocaleCode, intent: string, targets: string, workflow: string): string {
  return translateIn(locale, MESSAGE, { intent, targets, workflow });
}

export function buildModRequest(action: ModAction, targets: readonly ModTarget[], batch: boolean): { content: string; origin: ModRequestOrigin } {
  const locale = currentLocale();
  const intent = batch ? translateIn(locale, BATCH_INTENTS[action], { count: String(targets.length) }) : translateIn(locale, SINGLE_INTENTS[action]);
  const content = messageText(locale, intent, targetsText(action, targets, batch), workflowText(locale, action, batch));
  const key = idKey(action);
  const origin: ModRequestOrigin = {
    kind: "mod_request",
    version: 1,
    action,
    batch,
    targets: targets.map((t) => ({ gameId: t.gameId, [key]: (t as Record<string, string>)[key] }) as ModTarget),
  };
  return { content, origin };
}

const nonBlank = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

// The rules every set of targets obeys: at least one (exactly one for a single request), each
// {gameId, artifactId} or {gameId, installId}, one game, no id twice.
export function checkModRequestTargets(action: ModAction, batch: boolean, targets: unknown): RecognizedModRequest | undefined {
  if (!ACTIONS.includes(action) || !Array.isArray(targets) || targets.length === 0) return undefined;
  if (!batch && targets.length !== 1) return undefined;
  const key = idKey(action);
  const ids: string[] = [];
  let gameId: string | undefined;
  for (const target of targets) {
    if (!isRecord(target)) return undefined;
    const keys = Object.keys(target);
    if (keys.length !== 2 || !keys.includes("gameId") || !keys.includes(key)) return undefined;
    if (!nonBlank(target.gameId) || !nonBlank(target[key])) return undefined;
    if (gameId !== undefined && target.gameId !== gameId) return undefined;
    gameId = target.gameId;
    if (ids.includes(target[key] as string)) return undefined;
    ids.push(target[key] as string);
  }
  return { kind: action, batch, gameId: gameId!, ids };
}

function acceptedWorkflows(action: ModAction, batch: boolean): string[] {
  const zh = "zh-CN" as const;
  const texts = [workflowText(zh, action, batch)];
  if (action === "install") return texts;
  if (batch) texts.push(workflowText(zh, action, batch, { sharedPaths: false, singleRecordWording: false }));
  else {
    texts.push(workflowText(zh, action, batch, { sharedPaths: true, singleRecordWording: true }));
    texts.push(action === "remove" ? OLDER.olderSingle + OLDER.olderRemoveSuffix : OLDER.olderSingle);
  }
  return texts;
}

function readIntent(intent: string): { action: ModAction; batch: boolean; count: number } | undefined {
  const batch = /^(批量安装|批量卸载|批量删除)以下 ([1-9]\d*) 个 Mod$/.exec(intent);
  if (batch) {
    const action = ACTIONS.find((a) => BATCH_LABELS[a] === batch[1])!;
    return { action, batch: true, count: Number(batch[2]) };
  }
  if (intent === OLDER.olderRemoveIntent) return { action: "remove", batch: false, count: 1 };
  const action = ACTIONS.find((a) => SINGLE_INTENTS[a] === intent);
  return action ? { action, batch: false, count: 1 } : undefined;
}

// Messages stored before origins existed: the Chinese wording itself, rebuilt and compared.
function parseChineseRequest(content: string): RecognizedModRequest | undefined {
  if (!content.startsWith(MESSAGE_PREFIX)) return undefined;
  const marker = content.indexOf(TARGETS_MARKER);
  if (marker < 0) return undefined;
  const intent = content.slice(MESSAGE_PREFIX.length, marker);
  const read = readIntent(intent);
  if (!read) return undefined;
  const rest = content.slice(marker + TARGETS_MARKER.length);
  for (const workflow of acceptedWorkflows(read.action, read.batch)) {
    const ending = `。${workflow}`;
    if (!rest.endsWith(ending)) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(rest.slice(0, rest.length - ending.length));
    } catch {
      continue;
    }
    if (read.batch !== Array.isArray(parsed)) continue;
    const recognized = checkModRequestTargets(read.action, read.batch, read.batch ? parsed : [parsed]);
    if (!recognized || recognized.ids.length !== read.count) continue;
    const key = idKey(read.action);
    const targets = recognized.ids.map((id) => ({ gameId: recognized.gameId, [key]: id }) as ModTarget);
    const rebuilt = fillPlaceholders(MESSAGE, { intent, targets: targetsText(read.action, targets, read.batch), workflow }, "zh-CN");
    if (rebuilt === content) return recognized;
  }
  return undefined;
}

export interface ChatMessage {
  role?: unknown;
  content?: unknown;
  origin?: unknown;
  attachments?: unknown;
}

export function recognizeModRequest(message: ChatMessage): RecognizedModRequest | undefined {
  if (message.role !== "user" || typeof message.content !== "string") return undefined;
  if (Array.isArray(message.attachments) && message.attachments.length > 0) return undefined;
  const origin = message.origin;
  if (origin === undefined || origin === null) return parseChineseRequest(message.content);
  if (!isRecord(origin) || origin.kind !== "mod_request" || origin.version !== 1) return undefined;
  if (origin.originalContent !== message.content) return undefined;
  if (!ACTIONS.includes(origin.action as ModAction) || typeof origin.batch !== "boolean") return undefined;
  return checkModRequestTargets(origin.action as ModAction, origin.batch, origin.targets);
}
