// Checks of the message data against the code that uses it: the UI text documents, the plural
// table, the detail tables and the back end's fixed texts.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { raisedChineseTexts } from "../../test/backendTexts";
import { COMPOSITE_TABLE } from "./composite";
import { DETAIL_TABLES, MESSAGE_CATALOGUE, PLURAL_TABLE, TEXT_DOCUMENTS, type PluralForms } from "./catalogs";
import type { TranslatedLocale } from "./locales";

const FRONTEND_SRC = path.resolve(__dirname, "../..");
const BACKEND_SRC = path.resolve(__dirname, "../../../../src");
const TRANSLATED: TranslatedLocale[] = ["de", "en", "es", "fr", "it", "ja", "ko", "pt-BR", "ru"];
const HAN = /[\u3400-\u9fff]/;

function placeholders(text: string): string[] {
  return Array.from(new Set(Array.from(text.matchAll(/\{(\w+)\}/g), (m) => m[1]))).sort();
}

// Application sources outside the language module and the tests.
function appSources(dir = FRONTEND_SRC, out: string[] = []): string[] {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!["i18n", "test"].includes(entry.name)) appSources(full, out);
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) out.push(full);
  }
  return out;
}

function chineseLiterals(): { text: string; file: string }[] {
  const found: { text: string; file: string }[] = [];
  for (const file of appSources()) {
    const source = fs.readFileSync(file, "utf8").replace(/^\s*\/\/.*$/gm, "");
    for (const m of source.matchAll(/"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'|`((?:[^`\\]|\\.)*)`/g)) {
      const text = m[1] ?? m[2] ?? m[3];
      if (HAN.test(text)) found.push({ text: JSON.parse(`"${text.replace(/"/g, '\\"')}"`) as string, file });
    }
  }
  return found;
}

// The plural table's source texts.
const PLURAL_SOURCES = [
  "共 {count} 项",
  "已读取 {loaded} / {count} 项",
  "将永久删除回收站内全部 {length} 项（{size}）。此操作不可撤销。",
  "将永久删除所选的 {length} 项（{size}）。此操作不可撤销。",
  "{length} 个活动对话",
  "{length} 个已归档对话",
  "{length}个对话",
  "{message_count} 条消息",
  "{value1} 个管理中的游戏",
  "{length} 款游戏",
  "已选 {length} 款游戏",
  "{platform} · {installedModCount} 个 Mod",
  "已安装 {value1} 个 Mod",
  "{value1} {count} 个 Mod",
  "{value1} 个已安装插件",
  "草稿 {value1}",
  "· {length} 个工具",
  "{length} 个文件",
  "{length} 项",
  "{length} 个",
  "已选 {length} 项",
  "已选择 {length} 项",
  "可多选 · 已选 {length} 项",
  "{value1}：正在提交 {length} 项",
  "已提交 1 个 Agent 任务（{length} 项）",
  "已删除 {length} 项",
  "跳过 {skipped} 项",
  "{length} 项失败",
  "{value1}：{length} 项可执行{value3}",
  "，{skipped} 项不适用",
  "将从此游戏的管理列表删除 {length} 项。",
  "另有 {skipped} 项不适用，将跳过。",
  "已检查 {directoriesChecked} 个目录、{entriesChecked} 个条目",
  "扫描警告（{length}）",
  "已检查 {directoriesChecked} 个目录、{entriesChecked} 个条目，本批 {length} 个候选目录{value4}",
  "{length} 项 · {value2}",
  "已永久删除 {length} 项，释放 {value2}",
  "显示 {value1}–{value2} 项，共 {total} 项",
  "第 {page} 页，共 {pages} 页",
  "{size} 项 / 页",
  "第 {value1} / {candidatePages} 页，共 {length} 个模型",
  "第 {value1} / {optionPages} 页，共 {length} 个选项",
  "第 {value1} 题，共 {length} 题",
  "已检查 {length} 个启用插件",
  "添加所选（{size}）",
  "已询问 {count} 个问题",
  "目录中有 {skippedEntries} 个无效条目，已跳过。",
  "已{value1} {succeeded} 个连接{value3}",
  "，{failed} 个失败",
];

function checkForms(locale: TranslatedLocale, forms: PluralForms | undefined, where: string) {
  expect(forms, where).toBeDefined();
  if (typeof forms === "string") return [forms];
  expect(["ja", "ko"], `${where}: Japanese and Korean take one text`).not.toContain(locale);
  const counts = locale === "ru" ? [3, 4] : [2];
  expect(counts, `${where}: ${forms!.length} forms`).toContain(forms!.length);
  return [...forms!];
}

describe("UI text documents", () => {
  it("hold the same keys in all nine languages, each with the source's placeholders", () => {
    const keys = Object.keys(TEXT_DOCUMENTS.en).sort();
    for (const locale of TRANSLATED) {
      expect(Object.keys(TEXT_DOCUMENTS[locale]).sort(), locale).toEqual(keys);
      for (const [source, text] of Object.entries(TEXT_DOCUMENTS[locale])) {
        expect(text.trim(), `${locale}: ${source}`).not.toBe("");
        expect(placeholders(text), `${locale}: ${source}`).toEqual(placeholders(source));
      }
    }
  });

  it("translate every Chinese text of the application", () => {
    const literals = chineseLiterals();
    expect(literals.length).toBeGreaterThan(0);
    const missing = literals.filter(({ text }) => !(text in TEXT_DOCUMENTS.en) && !(text in PLURAL_TABLE));
    expect(missing.map((m) => `${path.relative(FRONTEND_SRC, m.file)}: ${m.text}`)).toEqual([]);
  });

  it("are reached only through translate: no Chinese text stands in markup", () => {
    const inMarkup: string[] = [];
    for (const file of appSources().filter((f) => f.endsWith(".tsx"))) {
      const source = fs.readFileSync(file, "utf8");
      for (const m of source.matchAll(/>([^<>{}]*)</g)) if (HAN.test(m[1])) inMarkup.push(`${path.basename(file)}: ${m[1].trim()}`);
    }
    expect(inMarkup).toEqual([]);
  });
});

describe("plural table", () => {
  it("lists exactly the plural source texts", () => {
    expect(Object.keys(PLURAL_TABLE).sort()).toEqual([...PLURAL_SOURCES].sort());
  });

  it("gives every language its forms with the source's placeholders", () => {
    for (const [source, entry] of Object.entries(PLURAL_TABLE)) {
      if ("sameAs" in entry) {
        expect(PLURAL_TABLE[entry.sameAs], source).toBeDefined();
        expect("sameAs" in PLURAL_TABLE[entry.sameAs], source).toBe(false);
        expect(placeholders(entry.sameAs), source).toEqual(placeholders(source));
        continue;
      }
      for (const locale of TRANSLATED) {
        const where = `${locale}: ${source}`;
        if ("forms" in entry) {
          expect(placeholders(source), where).toContain(entry.count);
          for (const form of checkForms(locale, entry.forms[locale], where)) {
            expect(placeholders(form), where).toEqual(placeholders(source));
          }
        } else {
          const template = entry.template[locale];
          expect(template, where).toBeDefined();
          const parts = Array.from(template!.matchAll(/\[(\w+)\]/g), (m) => m[1]).sort();
          expect(parts, where).toEqual(Object.keys(entry.parts).sort());
          const named = new Set(placeholders(template!));
          for (const part of parts) {
            for (const form of checkForms(locale, entry.parts[part][locale], `${where} [${part}]`)) {
              expect(placeholders(form), `${where} [${part}]`).toEqual([part]);
              named.add(part);
            }
          }
          expect([...named].sort(), where).toEqual(placeholders(source));
        }
      }
    }
  });
});

describe("detail tables", () => {
  it("exist for the nine kinds and translate every row into all nine languages", () => {
    expect(Object.keys(DETAIL_TABLES).sort()).toEqual([
      "error.conflict",
      "error.denied",
      "error.download_dns",
      "error.invalid",
      "error.not_found",
      "error.path_escape",
      "error.raw",
      "error.unsafe_archive",
      "error.unsupported",
    ]);
    for (const [kind, table] of Object.entries(DETAIL_TABLES)) {
      for (const [source, row] of Object.entries(table)) {
        expect(Object.keys(row).sort(), `${kind}: ${source}`).toEqual([...TRANSLATED].sort());
        for (const locale of TRANSLATED) expect(row[locale]?.trim(), `${kind}: ${source} (${locale})`).toBeTruthy();
      }
    }
  });

  it("hold a row for each fixed Chinese text the back end raises under a kind with a table", () => {
    // A text that equals a catalogue entry upgraded from its kind is shown from the catalogue.
    const upgraded = new Set(
      Object.values(MESSAGE_CATALOGUE)
        .filter((entry) => entry.legacy)
        .map((entry) => `${entry.legacy}\u0000${entry["zh-CN"]}`),
    );
    const raised = raisedChineseTexts(BACKEND_SRC);
    expect(raised.length).toBeGreaterThan(0);
    const missing = raised
      .filter(({ kind, text }) => !upgraded.has(`${kind}\u0000${text}`) && !(text in DETAIL_TABLES[kind]))
      .map(({ kind, text, file }) => `${kind} ${file}: ${text}`);
    expect([...new Set(missing)]).toEqual([]);
  });
});

describe("composite table", () => {
  it("translates every template into all nine languages with the same placeholders", () => {
    expect(Object.keys(COMPOSITE_TABLE).length).toBeGreaterThan(0);
    for (const [source, row] of Object.entries(COMPOSITE_TABLE)) {
      expect(Object.keys(row).sort(), source).toEqual([...TRANSLATED].sort());
      for (const locale of TRANSLATED) {
        expect(placeholders(row[locale] ?? ""), `${locale}: ${source}`).toEqual(placeholders(source));
        expect(HAN.test(row[locale] ?? "") && !["ja"].includes(locale), `${locale}: ${source}`).toBe(false);
      }
    }
  });
});

describe("backend text reader", () => {
  it("finds texts raised from literals and named constants and skips formatted ones", () => {
    const dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "vlm-texts-"));
    fs.writeFileSync(
      path.join(dir, "a.cpp"),
      [
        'constexpr std::string_view kBusyText = "数据库" "忙";',
        "Status f() { return fail(AppError::conflict(std::string(kBusyText))); }",
        'Status g() { return fail(AppError::other("线程结束")); }',
        'Status h() { return fail(invalid_input_error("参数错")); }',
        'Status i(std::string p) { return fail(AppError::denied(fmt::format("{} 不可用", p))); }',
        'Status j() { return fail(AppError::invalid("plain english")); }',
      ].join("\n"),
    );
    const texts = raisedChineseTexts(dir).map(({ kind, text }) => [kind, text]);
    fs.rmSync(dir, { recursive: true });
    expect(texts).toEqual([
      ["error.conflict", "数据库忙"],
      ["error.raw", "线程结束"],
      ["error.invalid", "参数错"],
    ]);
  });
});
