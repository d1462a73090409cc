import type { CSSProperties } from "react";
import { currentLocale } from "../i18n/localeStore";
import type { LocaleCode } from "../i18n/locales";

const UNITS = ["B", "KiB", "MiB", "GiB"] as const;

// A formatter is made once per language and kept: a list draws a size and a time on every row it
// brings into view, and each formatter made holds the engine's locale data outside the script's
// heap, where a long scroll piles up hundreds of megabytes before any is collected.
const byteFormats = new Map<string, Intl.NumberFormat>();
const dateTimeFormats = new Map<string, Intl.DateTimeFormat>();

function kept<F>(formats: Map<string, F>, key: string, make: () => F): F {
  let format = formats.get(key);
  if (!format) {
    format = make();
    formats.set(key, format);
  }
  return format;
}

// The texts last made, by language and value. A long list draws a size and a time again on every
// row each frame of a scroll brings, and most of them are few (files unpacked together share their
// time): made anew, each costs the engine's locale code a pass and the page a string more.
const RECENT_TEXTS = 1024;
const recentTexts = new Map<string, string>();
function remembered(key: string, make: () => string): string {
  const known = recentTexts.get(key);
  if (known !== undefined) return known;
  const text = make();
  if (recentTexts.size >= RECENT_TEXTS) recentTexts.delete(recentTexts.keys().next().value!);
  recentTexts.set(key, text);
  return text;
}

export function formatBytes(value: unknown, locale: LocaleCode = currentLocale()): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "-";
  return remembered(`b\u0000${locale}\u0000${value}`, () => bytesText(value, locale));
}

function bytesText(value: number, locale: LocaleCode): string {
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < UNITS.length - 1) {
    amount /= 1024;
    unit++;
  }
  const digits = unit === 0 ? 0 : 1;
  const format = kept(
    byteFormats,
    `${locale}\u0000${digits}`,
    () => new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }),
  );
  const text = format.format(amount);
  return `${text} ${UNITS[unit]}`;
}

export function formatDateTime(text: string, locale: LocaleCode = currentLocale()): string {
  return remembered(`t\u0000${locale}\u0000${text}`, () => {
    const time = Date.parse(text);
    if (Number.isNaN(time)) return text;
    return kept(dateTimeFormats, locale, () => new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "short" })).format(new Date(time));
  });
}

const STAGGER_STEP_MS = 45;
const STAGGER_CAP = 8;

// The delay of one item in a list that moves in one item after the other.
export function staggerStyle(index: number, step = STAGGER_STEP_MS, cap = STAGGER_CAP): CSSProperties {
  return { animationDelay: `${Math.min(Math.max(index, 0), cap) * step}ms` };
}
