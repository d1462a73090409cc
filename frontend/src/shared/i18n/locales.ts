// The languages the front end is offered in, by code and native name, in the order the language
// selector lists them, and the reading of the system's language tags into one of them.

export const SUPPORTED_LOCALES = [
  { code: "zh-CN", name: "简体中文" },
  { code: "en", name: "English" },
  { code: "ja", name: "日本語" },
  { code: "ko", name: "한국어" },
  { code: "de", name: "Deutsch" },
  { code: "fr", name: "Français" },
  { code: "es", name: "Español" },
  { code: "pt-BR", name: "Português (Brasil)" },
  { code: "ru", name: "Русский" },
  { code: "it", name: "Italiano" },
] as const;

export type LocaleCode = (typeof SUPPORTED_LOCALES)[number]["code"];
// The nine languages that have translation documents; zh-CN is the source language.
export type TranslatedLocale = Exclude<LocaleCode, "zh-CN">;

export const SOURCE_LOCALE: LocaleCode = "zh-CN";
export const FALLBACK_LOCALE: LocaleCode = "en";

const codes = new Set<string>(SUPPORTED_LOCALES.map((l) => l.code));

export function isSupportedLocale(value: unknown): value is LocaleCode {
  return typeof value === "string" && codes.has(value);
}

export function nativeLocaleName(code: LocaleCode): string {
  return SUPPORTED_LOCALES.find((l) => l.code === code)!.name;
}

// One system language tag ("pt_BR.UTF-8", "zh-TW", "de-AT@euro") to a supported code, or null
// when the tag cannot be read or names a language we do not offer.
export function localeFromTag(tag: string): LocaleCode | null {
  let text = tag.trim();
  const cut = text.search(/[.@]/);
  if (cut >= 0) text = text.slice(0, cut);
  text = text.replaceAll("_", "-");
  const language = text.split("-")[0]?.toLowerCase() ?? "";
  if (!/^[a-z]{2,3}$/.test(language)) return null;
  // Every Chinese variant is shown in Simplified Chinese, every Portuguese one in Brazilian.
  if (language === "zh") return "zh-CN";
  if (language === "pt") return "pt-BR";
  return isSupportedLocale(language) ? language : null;
}

// The first preferred tag that gives a supported code; the single language when the list is
// empty; English when nothing usable is found.
export function detectLocale(preferred: readonly string[], single?: string): LocaleCode {
  const tags = preferred.length > 0 ? preferred : single ? [single] : [];
  for (const tag of tags) {
    const code = localeFromTag(tag);
    if (code) return code;
  }
  return FALLBACK_LOCALE;
}
