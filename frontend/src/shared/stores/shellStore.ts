// The shell's one observable record: which view is shown, the selected game and conversation,
// the theme, the plan under review and the Agent composer's draft. Pages read it and change it
// through its actions only.
import { useSyncExternalStore } from "react";
import { translate } from "../i18n/translate";
import { readStorage, writeStorage } from "../lib/storage";
import type { FilePlan } from "../records/plans";
import { keepPlace, keptPlace } from "./placeHistory";
import type { View } from "./shellTypes";

export type { View };
export type Theme = "light" | "dark";

export interface AdapterChat {
  label: string;
  gameId: string | null;
  prompt: string;
}

export interface ComposerDraft {
  text: string;
  attachments: unknown[];
}

export interface PlanReview {
  plan: FilePlan;
  onApplied?: () => void;
}

export interface ShellState {
  view: View;
  gameId: string | null;
  conversationId: string | null;
  adapterChat: AdapterChat | null;
  theme: Theme;
  planReview: PlanReview | null;
  composer: ComposerDraft;
  editDraft: unknown;
  draftWorkspace: string[] | null;
  composerPermission?: string;
}

export const THEME_KEY = "vlm.theme";
export const MIGRATION_ORIGIN_KEY = "vlm.onboarding.migrationOrigin";

function initialTheme(): Theme {
  const stored = readStorage(THEME_KEY);
  if (stored === "light" || stored === "dark") return stored;
  const prefersDark = typeof window !== "undefined" && window.matchMedia?.("(prefers-color-scheme: dark)").matches;
  return prefersDark ? "dark" : "light";
}

const emptyComposer = (): ComposerDraft => ({ text: "", attachments: [] });

export function initialShellState(): ShellState {
  // A relocation started during onboarding opens onboarding; else the page comes back to where the
  // user was when it is loaded again from its history entry (see placeHistory).
  const migrating = Boolean(readStorage(MIGRATION_ORIGIN_KEY));
  const place = migrating ? null : keptPlace();
  return {
    view: migrating ? "onboarding" : (place?.view ?? "agent"),
    gameId: place?.gameId ?? null,
    conversationId: place?.conversationId ?? null,
    adapterChat: null,
    theme: initialTheme(),
    planReview: null,
    composer: emptyComposer(),
    editDraft: null,
    draftWorkspace: null,
  };
}

let state: ShellState = initialShellState();
const listeners = new Set<() => void>();

function set(patch: Partial<ShellState>) {
  const before = state;
  state = { ...state, ...patch };
  if (state.view !== before.view || state.gameId !== before.gameId || state.conversationId !== before.conversationId) {
    keepPlace({ view: state.view, gameId: state.gameId, conversationId: state.conversationId });
  }
  for (const listener of Array.from(listeners)) listener();
}

type Updater<T> = T | ((current: T) => T);
const resolve = <T>(value: Updater<T>, current: T): T => (typeof value === "function" ? (value as (c: T) => T)(current) : value);

const ADAPTER_RESEARCH_PROMPT =
  "请先使用已有的 Mod 平台 MCP，查找并获取该游戏不同安装类型的代表性 Mod。结合发布页的安装说明、依赖声明和压缩包目录结构，分析并核实各类型的安装规则。请自行核实游戏识别标记，只在信息无法核实或需要我决定偏好时向我提问。";

export function adapterChatPrompt(target?: { name: string; slug?: string | null; gameId?: string | null }): string {
  const adapterResearchPrompt = translate(ADAPTER_RESEARCH_PROMPT);
  if (target?.slug) {
    return translate("我想修改「{name}」适配包（{slug}）。请先读取现有适配包，再和我确认要修改的内容。", {
      name: target.name,
      slug: target.slug,
    });
  }
  if (target) {
    return translate("请为管理中的游戏「{name}」创建适配包，包含游戏封面和游戏 Skill。{adapterResearchPrompt}校验通过后安装并绑定到这款游戏。", {
      name: target.name,
      adapterResearchPrompt,
    });
  }
  return translate("我想创建一个游戏适配包，包含游戏封面和游戏 Skill。若目标游戏不明确，请先向我确认。{adapterResearchPrompt}", {
    adapterResearchPrompt,
  });
}

export const shellStore = {
  get: (): ShellState => state,
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },

  navigate(view: View) {
    set({ view });
  },
  selectGame(gameId: string) {
    set({ gameId, view: "detail" });
  },
  // A request from a game page that the user has left is ignored.
  openConversation(conversationId: string, fromGameId?: string) {
    if (fromGameId !== undefined && !(state.view === "detail" && state.gameId === fromGameId)) return;
    const changed = conversationId !== state.conversationId;
    set({
      conversationId,
      adapterChat: null,
      view: "agent",
      ...(changed ? { composer: emptyComposer(), editDraft: null } : {}),
    });
  },
  setConversation(conversationId: string | null, keepAdapterChat = false) {
    set({
      conversationId,
      ...(conversationId === null ? { draftWorkspace: null } : {}),
      adapterChat: keepAdapterChat ? state.adapterChat : null,
    });
  },
  startAdapterChat(target?: { name: string; slug?: string | null; gameId?: string | null }) {
    const prompt = adapterChatPrompt(target);
    const gameId = target?.gameId ?? null;
    set({
      conversationId: null,
      draftWorkspace: gameId ? [gameId] : null,
      view: "agent",
      adapterChat: { label: target?.name ?? translate("创建适配包"), gameId, prompt },
      composer: { text: prompt, attachments: [] },
      editDraft: null,
    });
  },
  setComposer(value: Updater<ComposerDraft>) {
    set({ composer: resolve(value, state.composer) });
  },
  setEditDraft(value: Updater<unknown>) {
    set({ editDraft: resolve(value, state.editDraft) });
  },
  setDraftWorkspace(gameIds: string[] | null) {
    set({ draftWorkspace: gameIds });
  },
  setComposerPermission(mode: string) {
    set({ composerPermission: mode });
  },
  toggleTheme() {
    const theme: Theme = state.theme === "light" ? "dark" : "light";
    writeStorage(THEME_KEY, theme);
    set({ theme });
  },
  reviewPlan(plan: FilePlan, onApplied?: () => void) {
    set({ planReview: { plan, onApplied } });
  },
  closePlan() {
    set({ planReview: null });
  },
};

export function useShell<T>(select: (s: ShellState) => T): T {
  return useSyncExternalStore(shellStore.subscribe, () => select(state));
}

// Only for tests: start again from the stored keys.
export function resetShellStoreForTests() {
  keepPlace(null);
  state = initialShellState();
}
