// Source texts (Simplified Chinese) to the shown text: plural forms, the language's document,
// then the placeholders.
import { PLURAL_TABLE, TEXT_DOCUMENTS, type PluralEntry, type PluralForms, type PluralLanguages } from "./catalogs";
import { compositeText } from "./composite";
import { SOURCE_LOCALE, type LocaleCode, type TranslatedLocale } from "./locales";
import { currentLocale } from "./localeStore";

export type TextArgs = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{(\w+)\}/g;
const PART = /\[(\w+)\]/g;
const RUSSIAN_CATEGORIES = ["one", "few", "many", "other"] as const;

const pluralRules = new Map<string, Intl.PluralRules>();
function pluralCategory(locale: LocaleCode, count: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale);
    pluralRules.set(locale, rules);
  }
  return rules.select(count);
}

function pickForm(locale: TranslatedLocale, forms: PluralForms | undefined, count: unknown): string | undefined {
  if (forms === undefined || typeof count !== "number" || !Number.isFinite(count)) return undefined;
  if (typeof forms === "string") return forms;
  if (forms.length === 0) return undefined;
  const category = pluralCategory(locale, count);
  if (locale === "ru") {
    const index = RUSSIAN_CATEGORIES.indexOf(category as (typeof RUSSIAN_CATEGORIES)[number]);
    const form = forms[index < 0 ? 3 : index];
    // A missing "other" form is the "few" form.
    return form ?? (index === 3 || index < 0 ? forms[1] : undefined);
  }
  return category === "one" ? forms[0] : forms[1];
}

function resolveEntry(source: string): PluralEntry | undefined {
  const entry = PLURAL_TABLE[source];
  if (entry && "sameAs" in entry) return PLURAL_TABLE[entry.sameAs];
  return entry;
}

function pluralText(locale: TranslatedLocale, source: string, args: TextArgs): string | undefined {
  const entry = resolveEntry(source);
  if (!entry || "sameAs" in entry) return undefined;
  if ("forms" in entry) return pickForm(locale, entry.forms[locale], args[entry.count]);
  const template = entry.template[locale];
  if (template === undefined) return undefined;
  let complete = true;
  const text = template.replace(PART, (whole, name: string) => {
    const part: PluralLanguages | undefined = entry.parts[name];
    const form = part ? pickForm(locale, part[locale], args[name]) : undefined;
    if (form === undefined) complete = false;
    return form ?? whole;
  });
  return complete ? text : undefined;
}

const numberFormats = new Map<string, Intl.NumberFormat>();
export function formatNumber(value: number, locale: LocaleCode = currentLocale()): string {
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale);
    numberFormats.set(locale, format);
  }
  return format.format(value);
}

export function fillPlaceholders(text: string, args: TextArgs, locale: LocaleCode): string {
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(args, name)) return whole;
    const value = args[name];
    if (value === null || value === undefined || typeof value === "boolean") return "";
    if (typeof value === "number") return formatNumber(value, locale);
    return String(value);
  });
}

export function translateIn(locale: LocaleCode, source: string, args: TextArgs = {}): string {
  let text: string | undefined;
  if (locale !== SOURCE_LOCALE) {
    const translated = locale as TranslatedLocale;
    text = pluralText(translated, source, args) ?? TEXT_DOCUMENTS[translated]?.[source] ?? compositeText(source, translated);
  }
  return fillPlaceholders(text ?? source, args, locale);
}

// The shown text of a source text in the language in force.
export function translate(source: string, args?: TextArgs): string {
  return translateIn(currentLocale(), source, args);
}

const listFormats = new Map<string, Intl.ListFormat>();
// Texts joined as the language writes a short list; Chinese uses the enumeration comma.
export function joinList(texts: readonly string[], locale: LocaleCode = currentLocale()): string {
  if (locale === SOURCE_LOCALE) return texts.join("、");
  let format = listFormats.get(locale);
  if (!format) {
    format = new Intl.ListFormat(locale, { style: "short", type: "conjunction" });
    listFormats.set(locale, format);
  }
  return format.format(texts);
}
