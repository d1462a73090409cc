// One sentence in the user's language for any failure value, above all the error objects
// {key, args, message} that back-end commands answer.
import { DETAIL_TABLES, MESSAGE_CATALOGUE } from "./catalogs";
import { compositeText } from "./composite";
import { FALLBACK_LOCALE, SOURCE_LOCALE, type LocaleCode, type TranslatedLocale } from "./locales";
import { currentLocale } from "./localeStore";
import { translateIn } from "./translate";

export interface ErrorObject {
  key: string;
  message: string;
  args?: Record<string, unknown>;
}

const CATALOGUE_PLACEHOLDER = /\{([A-Za-z_]\w*)\}/g;

export function isErrorObject(value: unknown): value is ErrorObject {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.key === "string" && typeof v.message === "string";
}

// A fixed Chinese detail text of the back end in the given language, or a text built around
// inserted values that a composite row fits; the text itself when neither has a row for it.
export function translateDetail(kind: string, text: string, locale: LocaleCode = currentLocale()): string {
  if (locale === SOURCE_LOCALE) return text;
  const row = DETAIL_TABLES[kind]?.[text];
  if (!row) return compositeText(text, locale as TranslatedLocale) ?? text;
  return row[locale as TranslatedLocale] ?? row.en ?? text;
}

function catalogueText(key: string, locale: LocaleCode): string | undefined {
  const entry = MESSAGE_CATALOGUE[key];
  if (!entry) return undefined;
  return entry[locale] ?? entry[FALLBACK_LOCALE];
}

function renderErrorObject(error: ErrorObject, locale: LocaleCode): string {
  if (error.key === "error.raw") return translateDetail("error.raw", error.message, locale);
  const template = catalogueText(error.key, locale);
  if (template === undefined) return error.message;
  const args = error.args ?? {};
  let complete = true;
  const text = template.replace(CATALOGUE_PLACEHOLDER, (_whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(args, name) ? args[name] : undefined;
    if (typeof value === "string") return name === "detail" ? translateDetail(error.key, value, locale) : value;
    if (typeof value === "number") return String(value);
    complete = false;
    return "";
  });
  // A template the arguments cannot fill is never shown half-filled.
  return complete ? text : error.message;
}

function unknownText(locale: LocaleCode): string {
  return catalogueText("error.unknown", locale) ?? "未知错误";
}

export function errorTextIn(value: unknown, locale: LocaleCode): string {
  if (value === null || value === undefined) return unknownText(locale);
  if (value instanceof Error) {
    // A command failure keeps the back end's error object as its cause, so it is rendered in
    // the language in force now, not the one in force when it happened.
    if (isErrorObject(value.cause)) return renderErrorObject(value.cause, locale);
    return value.message;
  }
  if (typeof value === "string") return value;
  if (isErrorObject(value)) return renderErrorObject(value, locale);
  if (typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  try {
    return JSON.stringify(value) ?? unknownText(locale);
  } catch {
    return unknownText(locale);
  }
}

export function errorText(value: unknown): string {
  return errorTextIn(value, currentLocale());
}

interface DisplayPattern {
  key: string;
  pattern: RegExp;
  names: string[];
}

let displayPatterns: DisplayPattern[] | undefined;

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The catalogue's Chinese templates as patterns over finished texts, the most literal first, so
// that a template made mostly of placeholders only takes what no closer template fits.
function patternsOfCatalogue(): DisplayPattern[] {
  if (displayPatterns) return displayPatterns;
  const out: (DisplayPattern & { literal: number })[] = [];
  for (const [key, entry] of Object.entries(MESSAGE_CATALOGUE)) {
    const template = entry[SOURCE_LOCALE];
    if (typeof template !== "string" || template === "") continue;
    const names: string[] = [];
    let source = "";
    let literal = 0;
    let last = 0;
    for (const match of template.matchAll(CATALOGUE_PLACEHOLDER)) {
      const text = template.slice(last, match.index);
      source += `${escapeRegExp(text)}([\\s\\S]+?)`;
      literal += text.length;
      names.push(match[1]);
      last = match.index + match[0].length;
    }
    const tail = template.slice(last);
    source += escapeRegExp(tail);
    literal += tail.length;
    if (literal === 0) continue;
    out.push({ key, pattern: new RegExp(`^${source}$`), names, literal });
  }
  out.sort((a, b) => b.literal - a.literal);
  displayPatterns = out;
  return out;
}

// The error object behind a back-end error that reached the page only as its Chinese display
// text, as a failed turn's error event carries it ("无效输入: 请先在设置中选择模型"): the
// catalogue template it was made from with the values put into it, else a raw text.
export function errorObjectOfDisplay(text: string): ErrorObject {
  for (const { key, pattern, names } of patternsOfCatalogue()) {
    const match = pattern.exec(text);
    if (!match) continue;
    const args: Record<string, string> = {};
    let consistent = true;
    names.forEach((name, i) => {
      const value = match[i + 1];
      if (Object.prototype.hasOwnProperty.call(args, name) && args[name] !== value) consistent = false;
      args[name] = value;
    });
    if (consistent) return names.length > 0 ? { key, args, message: text } : { key, message: text };
  }
  return { key: "error.raw", message: text };
}

// The sentence in the user's language for a back-end error known only by its display text.
export function displayedErrorText(text: string): string {
  return errorText(errorObjectOfDisplay(text));
}

// A text the back end reports for showing (a summary, a description, a stored text): one of this
// program's texts, else an error's display text, either way in the given language.
export function backEndTextIn(text: string, locale: LocaleCode): string {
  const shown = translateIn(locale, text);
  return shown !== text ? shown : errorTextIn(errorObjectOfDisplay(text), locale);
}

// The same in the user's language.
export function backEndText(text: string): string {
  return backEndTextIn(text, currentLocale());
}
