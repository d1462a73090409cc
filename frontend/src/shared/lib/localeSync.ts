// Loading the locale state (at start, on window focus, on a change of the system languages) and
// saving the user's choice. In the desktop window the back end keeps the choice; in a plain
// browser preview it lives under "vlm.language".
import { useSyncExternalStore } from "react";
import { invokeCommand } from "./invoke";
import { isDesktop } from "./ipc";
import { readStorage, removeStorage, writeStorage } from "./storage";
import { errorText } from "../i18n/errorText";
import { detectLocale, isSupportedLocale, type LocaleCode } from "../i18n/locales";
import { applyLocaleState, currentLocale, localeState, subscribeLocale, type LocaleState } from "../i18n/localeStore";

export const LANGUAGE_KEY = "vlm.language";

function systemLocale(): LocaleCode {
  if (typeof navigator === "undefined") return "en";
  return detectLocale(navigator.languages ?? [], navigator.language);
}

// The page's own state: the stored choice when it is a supported code, else the system language.
export function pageLocaleState(): LocaleState {
  const stored = readStorage(LANGUAGE_KEY);
  const locale = isSupportedLocale(stored) ? stored : null;
  return { locale, effective_locale: locale ?? systemLocale() };
}

// Loads and saves are ordered: each takes the next number, and an answer counts only if nothing
// began after it. A save also keeps loads from starting while it runs.
let sequence = 0;
let saving = false;

interface SaverState {
  pending: boolean;
  // The failure as it came, worded when shown.
  error: { failure: unknown } | null;
}
let saver: SaverState = { pending: false, error: null };
const saverListeners = new Set<() => void>();
function setSaver(next: SaverState) {
  saver = next;
  for (const listener of Array.from(saverListeners)) listener();
}

export async function loadLocale(): Promise<void> {
  if (saving) return;
  const mine = ++sequence;
  const next = isDesktop() ? await invokeCommand<unknown>("get_app_locale") : pageLocaleState();
  if (mine === sequence) applyLocaleState(next);
}

function quietLoad() {
  loadLocale().catch(() => {});
}

export async function saveLocale(locale: LocaleCode | null): Promise<void> {
  if (saving) return;
  saving = true;
  ++sequence;
  setSaver({ pending: true, error: null });
  try {
    let next: unknown;
    if (isDesktop()) {
      next = await invokeCommand<unknown>("set_app_locale", { locale });
    } else {
      if (locale === null) removeStorage(LANGUAGE_KEY, { strict: true });
      else writeStorage(LANGUAGE_KEY, locale, { strict: true });
      next = pageLocaleState();
    }
    applyLocaleState(next);
    setSaver({ pending: false, error: null });
  } catch (failure) {
    setSaver({ pending: false, error: { failure } });
  } finally {
    saving = false;
    if (saver.pending) setSaver({ ...saver, pending: false });
  }
}

let watching = false;

// The start step: the page's own state first, then one load (a failure is ignored), then the
// loads that follow window focus and the system's language changes.
export async function startLocale(): Promise<void> {
  applyLocaleState(pageLocaleState());
  try {
    await loadLocale();
  } catch {
    // The page's own state stays in force.
  }
  if (!watching && typeof window !== "undefined") {
    watching = true;
    window.addEventListener("focus", quietLoad);
    window.addEventListener("languagechange", quietLoad);
  }
}

export function useLocaleState(): LocaleState {
  return useSyncExternalStore(subscribeLocale, localeState);
}

export function useCurrentLocale(): LocaleCode {
  return useSyncExternalStore(subscribeLocale, currentLocale);
}

function subscribeSaver(listener: () => void) {
  saverListeners.add(listener);
  return () => saverListeners.delete(listener);
}

export function useLocaleSaver(): { save: (locale: LocaleCode | null) => void; pending: boolean; error: string | null } {
  const state = useSyncExternalStore(subscribeSaver, () => saver);
  return { save: (locale) => void saveLocale(locale), pending: state.pending, error: state.error ? errorText(state.error.failure) : null };
}

// Only for tests: forget the ordering and the saver between cases.
export function resetLocaleSyncForTests() {
  sequence = 0;
  saving = false;
  saver = { pending: false, error: null };
}
