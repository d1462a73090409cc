import { describe, expect, it } from "vitest";
import type { LocaleCode } from "./locales";
import { joinList, translateIn } from "./translate";

describe("translate", () => {
  it.each<[string, LocaleCode, string, Record<string, unknown>, string]>([
    ["English singular", "en", "{length} 项失败", { length: 1 }, "1 item failed"],
    ["English plural", "en", "{length} 项失败", { length: 2 }, "2 items failed"],
    ["Russian one", "ru", "{length} 项失败", { length: 1 }, "1 элемент не выполнен"],
    ["Russian few", "ru", "{length} 项失败", { length: 3 }, "3 элемента не выполнены"],
    ["Russian many", "ru", "{length} 项失败", { length: 5 }, "5 элементов не выполнены"],
    ["Japanese single text", "ja", "{length} 项失败", { length: 1 }, "1 件が失敗しました"],
    ["Japanese single text for many", "ja", "{length} 项失败", { length: 7 }, "7 件が失敗しました"],
    ["Chinese keeps the source", "zh-CN", "{length} 项失败", { length: 2 }, "2 项失败"],
    ["German groups thousands with a full stop", "de", "{length} 项失败", { length: 12345 }, "12.345 Einträge fehlgeschlagen"],
    ["shared forms", "en", "{length} 个", { length: 1 }, "1 item"],
    ["shared forms, other", "en", "已选择 {length} 项", { length: 4 }, "4 items selected"],
    [
      "composite parts chosen each by their count",
      "en",
      "已检查 {directoriesChecked} 个目录、{entriesChecked} 个条目",
      { directoriesChecked: 1, entriesChecked: 3 },
      "Checked 1 folder and 3 entries",
    ],
    [
      "a text around a root id",
      "en",
      "用户管理根 plugins 尚未登记，未读取其中的日志或加载顺序；请在「用户管理目录」中选择并添加。",
      {},
      "The user root plugins is not registered yet, so its logs and load order were not read; choose and add it under “User-managed folders”.",
    ],
    [
      "a text around a name and an error",
      "en",
      "无法核对主文件 Update.esm: 权限被拒绝: 诊断路径已被重定向",
      {},
      "Could not check the master file Update.esm: Permission denied: The diagnostic path has been redirected.",
    ],
    ["a text around names", "de", "主文件已列出但未启用: A.esm, B.esm", {}, "Masterdateien sind aufgeführt, aber nicht aktiviert: A.esm, B.esm"],
    ["composite in Russian", "ru", "可多选 · 已选 {length} 项", { length: 21 }, "Множественный выбор · выбран 21"],
  ])("%s", (_name, locale, source, args, expected) => {
    expect(translateIn(locale, source, args)).toBe(expected);
  });

  it("falls back to the document when the count is not a finite number", () => {
    // No document row exists for this plural source, so the Chinese text is shown filled.
    expect(translateIn("en", "{length} 项失败", { length: Number.NaN })).toBe("NaN 项失败");
    expect(translateIn("en", "{length} 项失败", { length: "2" })).toBe("2 项失败");
  });

  it("needs every count of a composite entry", () => {
    expect(translateIn("en", "已检查 {directoriesChecked} 个目录、{entriesChecked} 个条目", { directoriesChecked: 2 })).toBe(
      "已检查 2 个目录、{entriesChecked} 个条目",
    );
  });

  it("looks texts up in the language's document and shows Chinese where it has none", () => {
    expect(translateIn("en", "回收站")).toBe("Trash");
    expect(translateIn("fr", "回收站")).toBe("Corbeille");
    expect(translateIn("en", "这句没有译文")).toBe("这句没有译文");
  });

  it("fills placeholders: numbers for the locale, null and booleans vanish, a missing one stays", () => {
    expect(translateIn("de", "事务 {id}", { id: 12345 })).toBe("Transaktion 12.345");
    expect(translateIn("en", "事务 {id}", { id: null })).toBe("Transaction ");
    expect(translateIn("en", "事务 {id}", { id: true })).toBe("Transaction ");
    expect(translateIn("en", "事务 {id}", {})).toBe("Transaction {id}");
    expect(translateIn("zh-CN", "事务 {id}", { id: "txn_1" })).toBe("事务 txn_1");
  });
});

describe("joinList", () => {
  it.each<[LocaleCode, string]>([
    ["zh-CN", "甲、乙、丙"],
    ["en", "甲, 乙, & 丙"],
    ["de", "甲, 乙 und 丙"],
  ])("joins for %s", (locale, expected) => {
    expect(joinList(["甲", "乙", "丙"], locale)).toBe(expected);
  });
});
