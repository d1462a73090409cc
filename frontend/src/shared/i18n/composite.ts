// Texts the back end builds around values it inserts (a root id, a path, a platform, a list of
// reasons). Each row's source is a template whose placeholders stand for any text; a text that
// fits one is shown in the user's language with the inserted values as they are. A "{detail}"
// placeholder holds one error message and a "{reasons}" placeholder messages joined by "；";
// each is shown in the user's language in turn. An "{operations}" placeholder holds a plan's
// operations counted ("复制 (copy) ×2、移动 (move) ×1"): each label is worded, the counts kept.
import composite from "../../../locales/details/composite.json";
import { DETAIL_TABLES, MESSAGE_CATALOGUE, TEXT_DOCUMENTS, type DetailRow, type DetailTable } from "./catalogs";
import type { TranslatedLocale } from "./locales";

export const COMPOSITE_TABLE = composite as unknown as DetailTable;

const PLACEHOLDER = /\{(\w+)\}/g;
const REASONS = "reasons";
const DETAIL = "detail";
const REASON_SEPARATOR = "；";
const OPERATIONS = "operations";
const OPERATION_SEPARATOR = "、";
const COUNTED = /^(?<label>.+) ×(?<count>\d+)$/s;

interface Pattern {
  regex: RegExp;
  row: DetailRow;
}

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A template as an anchored expression with one named group per placeholder.
function compile(template: string): RegExp {
  let source = "";
  let last = 0;
  for (const m of template.matchAll(PLACEHOLDER)) {
    source += `${escapeRegex(template.slice(last, m.index))}(?<${m[1]}>.+?)`;
    last = m.index! + m[0].length;
  }
  return new RegExp(`^${source}${escapeRegex(template.slice(last))}$`, "s");
}

const PATTERNS: Pattern[] = Object.entries(COMPOSITE_TABLE).map(([source, row]) => ({ regex: compile(source), row }));

// The catalogue templates that wrap a detail ("权限被拒绝: {detail}"), with their keys.
const DETAIL_TEMPLATES: { key: string; regex: RegExp }[] = Object.entries(MESSAGE_CATALOGUE)
  .filter(([, entry]) => entry["zh-CN"]?.includes("{detail}"))
  .map(([key, entry]) => ({ key, regex: compile(entry["zh-CN"]!) }));

function rowText(row: DetailRow, locale: TranslatedLocale): string | undefined {
  return row[locale] ?? row.en;
}

// One message of a reason list: a catalogue message around its detail, or a text of its own.
function reasonText(text: string, locale: TranslatedLocale): string {
  for (const { key, regex } of DETAIL_TEMPLATES) {
    const m = regex.exec(text);
    const detail = m?.groups?.detail;
    const template = MESSAGE_CATALOGUE[key]?.[locale] ?? MESSAGE_CATALOGUE[key]?.en;
    if (detail === undefined || template === undefined) continue;
    const exact = DETAIL_TABLES[key]?.[detail];
    const shown = (exact && rowText(exact, locale)) ?? compositeText(detail, locale) ?? detail;
    return template.replace("{detail}", shown);
  }
  return compositeText(text, locale) ?? TEXT_DOCUMENTS[locale]?.[text] ?? text;
}

// A plan's counted operations, each label in `locale`; a part of another shape stays as sent.
function operationsText(text: string, locale: TranslatedLocale): string {
  return text
    .split(OPERATION_SEPARATOR)
    .map((part) => {
      const groups = COUNTED.exec(part)?.groups;
      if (!groups) return part;
      return `${TEXT_DOCUMENTS[locale]?.[groups.label] ?? groups.label} ×${groups.count}`;
    })
    .join(locale === "ja" ? OPERATION_SEPARATOR : ", ");
}

// The text in `locale` when a row of the composite table fits it; none otherwise.
export function compositeText(text: string, locale: TranslatedLocale): string | undefined {
  for (const { regex, row } of PATTERNS) {
    const m = regex.exec(text);
    const template = m ? rowText(row, locale) : undefined;
    if (!m || template === undefined) continue;
    const groups = m.groups ?? {};
    return template.replace(PLACEHOLDER, (whole, name: string) => {
      const value = groups[name];
      if (value === undefined) return whole;
      if (name === DETAIL) return reasonText(value, locale);
      if (name === OPERATIONS) return operationsText(value, locale);
      if (name !== REASONS) return value;
      return value
        .split(REASON_SEPARATOR)
        .map((reason) => reasonText(reason, locale))
        .join("; ");
    });
  }
  return undefined;
}
