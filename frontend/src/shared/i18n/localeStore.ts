// The locale state in force for this page: which language the user chose (null: follow the
// system) and which one is shown. Every change sets the document's language attribute and tells
// the subscribers, so every text renders again.
import { isSupportedLocale, type LocaleCode } from "./locales";

export interface LocaleState {
  locale: LocaleCode | null;
  effective_locale: LocaleCode;
}

type Listener = () => void;

let state: LocaleState = { locale: null, effective_locale: "zh-CN" };
const listeners = new Set<Listener>();

export function localeState(): LocaleState {
  return state;
}

export function currentLocale(): LocaleCode {
  return state.effective_locale;
}

export function subscribeLocale(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function isLocaleState(value: unknown): value is LocaleState {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return isSupportedLocale(v.effective_locale) && (v.locale === null || isSupportedLocale(v.locale));
}

// Takes over a state from the back end or the page; anything with an unsupported code is
// ignored. Answers whether the state was valid.
export function applyLocaleState(value: unknown): boolean {
  if (!isLocaleState(value)) return false;
  if (typeof document !== "undefined") document.documentElement.lang = value.effective_locale;
  if (value.locale === state.locale && value.effective_locale === state.effective_locale) return true;
  state = { locale: value.locale, effective_locale: value.effective_locale };
  for (const listener of Array.from(listeners)) listener();
  return true;
}
