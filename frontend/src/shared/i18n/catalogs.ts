// The message data compiled into the front end: the UI text documents, the plural table, the
// back end's message catalogue and the detail tables, one per error kind.
import catalogue from "../../../../src/core/error/message_catalog.json";
import de from "../../../locales/translations/de.json";
import en from "../../../locales/translations/en.json";
import es from "../../../locales/translations/es.json";
import fr from "../../../locales/translations/fr.json";
import it from "../../../locales/translations/it.json";
import ja from "../../../locales/translations/ja.json";
import ko from "../../../locales/translations/ko.json";
import ptBR from "../../../locales/translations/pt-BR.json";
import ru from "../../../locales/translations/ru.json";
import plurals from "../../../locales/plurals.json";
import conflict from "../../../locales/details/error.conflict.json";
import denied from "../../../locales/details/error.denied.json";
import downloadDns from "../../../locales/details/error.download_dns.json";
import invalid from "../../../locales/details/error.invalid.json";
import notFound from "../../../locales/details/error.not_found.json";
import pathEscape from "../../../locales/details/error.path_escape.json";
import raw from "../../../locales/details/error.raw.json";
import unsafeArchive from "../../../locales/details/error.unsafe_archive.json";
import unsupported from "../../../locales/details/error.unsupported.json";
import type { LocaleCode, TranslatedLocale } from "./locales";

export type TextDocument = Readonly<Record<string, string>>;

export const TEXT_DOCUMENTS: Readonly<Record<TranslatedLocale, TextDocument>> = {
  de,
  en,
  es,
  fr,
  it,
  ja,
  ko,
  "pt-BR": ptBR,
  ru,
};

// Per language either one text (no plural distinction) or the forms: [one, other], or for
// Russian [one, few, many, other] where a missing other form is the few form.
export type PluralForms = string | readonly string[];
export type PluralLanguages = Readonly<Partial<Record<TranslatedLocale, PluralForms>>>;

export type PluralEntry =
  // A text chosen by the count argument `count`.
  | { readonly count: string; readonly forms: PluralLanguages }
  // A text that shares the forms of another source text.
  | { readonly sameAs: string }
  // A template whose bracketed parts ("[length]") are each chosen by their own count.
  | { readonly template: Readonly<Partial<Record<TranslatedLocale, string>>>; readonly parts: Readonly<Record<string, PluralLanguages>> };

export const PLURAL_TABLE = plurals as unknown as Readonly<Record<string, PluralEntry>>;

export type CatalogueEntry = Readonly<Partial<Record<LocaleCode, string>>> & { readonly legacy?: string };
export const MESSAGE_CATALOGUE = catalogue as unknown as Readonly<Record<string, CatalogueEntry>>;

export type DetailRow = Readonly<Partial<Record<TranslatedLocale, string>>>;
export type DetailTable = Readonly<Record<string, DetailRow>>;

// Fixed Chinese detail texts of the back end, per error kind, with their translations.
export const DETAIL_TABLES: Readonly<Record<string, DetailTable>> = {
  "error.conflict": conflict,
  "error.denied": denied,
  "error.download_dns": downloadDns,
  "error.invalid": invalid,
  "error.not_found": notFound,
  "error.path_escape": pathEscape,
  "error.raw": raw,
  "error.unsafe_archive": unsafeArchive,
  "error.unsupported": unsupported,
};
