import type { CSSProperties } from "react";
import { currentLocale } from "../i18n/localeStore";
import type { LocaleCode } from "../i18n/locales";

const UNITS = ["B", "KiB", "MiB", "GiB"] as const;

export function formatBytes(value: unknown, locale: LocaleCode = currentLocale()): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "-";
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < UNITS.length - 1) {
    amount /= 1024;
    unit++;
  }
  const digits = unit === 0 ? 0 : 1;
  const text = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(amount);
  return `${text} ${UNITS[unit]}`;
}

export function formatDateTime(text: string, locale: LocaleCode = currentLocale()): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  return new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "short" }).format(new Date(time));
}

const STAGGER_STEP_MS = 45;
const STAGGER_CAP = 8;

// The delay of one item in a list that moves in one item after the other.
export function staggerStyle(index: number, step = STAGGER_STEP_MS, cap = STAGGER_CAP): CSSProperties {
  return { animationDelay: `${Math.min(Math.max(index, 0), cap) * step}ms` };
}
