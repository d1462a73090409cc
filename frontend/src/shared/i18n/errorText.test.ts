import { afterEach, describe, expect, it } from "vitest";
import { CommandFailure } from "../lib/invoke";
import { backEndText, displayedErrorText, errorObjectOfDisplay, errorText, errorTextIn } from "./errorText";
import type { LocaleCode } from "./locales";
import { applyLocaleState } from "./localeStore";

afterEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
});

const unsupportedLocale = {
  key: "locale.unsupported",
  args: {},
  message: "无效输入: 不支持此应用语言，请从语言列表中选择",
};
const conflict = {
  key: "error.conflict",
  args: { detail: "CurseForge 返回的文件 ID 与请求不符" },
  message: "冲突: CurseForge 返回的文件 ID 与请求不符",
};
const raw = { key: "error.raw", args: {}, message: "7-Zip 监控线程异常结束" };
const modFolderUnlocated = {
  key: "error.raw",
  args: {},
  message: "无法定位 Mod 目录：权限被拒绝: 请先添加用户管理目录 plugins；未找到: Mod 目录不存在或不是目录: /g/Mods",
};

describe("errorText", () => {
  it.each<[string, unknown, LocaleCode, string]>([
    ["nothing in Chinese", undefined, "zh-CN", "未知错误"],
    ["nothing in English", null, "en", "Unknown error"],
    ["a catalogued key without arguments", unsupportedLocale, "en", "This app language is not supported. Choose a language from the list."],
    ["a detail through its kind's table", conflict, "en", "Conflict: The file ID returned by CurseForge does not match the request."],
    ["a detail in Chinese stays as reported", conflict, "zh-CN", "冲突: CurseForge 返回的文件 ID 与请求不符"],
    [
      "a detail the table lacks stays Chinese",
      { key: "error.conflict", args: { detail: "别的文字" }, message: "冲突: 别的文字" },
      "en",
      "Conflict: 别的文字",
    ],
    ["a raw text through its table", raw, "en", "7-Zip's monitoring thread ended abnormally."],
    ["a raw text the table lacks", { key: "error.raw", args: {}, message: "something else" }, "en", "something else"],
    [
      "a composite raw text with its reasons",
      modFolderUnlocated,
      "en",
      "Could not locate the mod folder: Permission denied: Add the user folder plugins first; Not found: The mod folder does not exist or is not a folder: /g/Mods",
    ],
    [
      "a composite detail with its root id",
      { key: "error.denied", args: { detail: "先登记用户管理根 plugins；discoveryHints 不授予写入权限" }, message: "m" },
      "en",
      "Permission denied: Register the user root plugins first; discovery hints grant no write access",
    ],
    ["a composite text in Chinese stays as reported", modFolderUnlocated, "zh-CN", modFolderUnlocated.message],
    ["a missing detail gives the message", { key: "error.invalid", args: {}, message: "无效输入: x" }, "en", "无效输入: x"],
    ["an argument of another type gives the message", { key: "error.invalid", args: { detail: true }, message: "无效输入: y" }, "en", "无效输入: y"],
    [
      "a number argument in plain digits",
      { key: "scan.foreign_layout", args: { platform: 12345 }, message: "m" },
      "de",
      expect.stringContaining("12345") as unknown as string,
    ],
    ["a key the catalogue lacks gives the message", { key: "no.such.key", args: {}, message: "原文" }, "en", "原文"],
    ["plain text", "Command plugin:window|minimize not allowed by ACL", "en", "Command plugin:window|minimize not allowed by ACL"],
    ["a record with a message", { message: "boom" }, "en", "boom"],
    ["any other value as JSON", 42, "en", "42"],
    ["an Error by its message", new Error("broke"), "en", "broke"],
  ])("%s", (_name, value, locale, expected) => {
    expect(errorTextIn(value, locale)).toEqual(expected);
  });

  it("falls back to English where the catalogue lacks the locale's text", () => {
    // Every catalogue key carries all ten languages, so the fallback shows on an unknown locale.
    expect(errorTextIn(unsupportedLocale, "xx" as LocaleCode)).toBe("This app language is not supported. Choose a language from the list.");
  });

  it("renders a command failure in the language in force when it is shown", () => {
    const failure = new CommandFailure(conflict);
    expect(failure.message).toBe("冲突: CurseForge 返回的文件 ID 与请求不符");
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(errorText(failure)).toBe("Conflict: The file ID returned by CurseForge does not match the request.");
    applyLocaleState({ locale: "de", effective_locale: "de" });
    expect(errorText(failure)).toBe("Konflikt: Die von CurseForge zurückgegebene Datei-ID stimmt nicht mit der Anfrage überein.");
  });

  it("gives the unknown text for a value that cannot be serialised", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(errorTextIn(cyclic, "en")).toBe("Unknown error");
    expect(errorTextIn(Symbol("x"), "en")).toBe("Unknown error");
  });
});

describe("displayedErrorText", () => {
  // A failed turn's error event carries only the back end's Chinese display text.
  it.each<[string, string, string]>([
    ["a kind's prefix and a detail of its table", "无效输入: 请先在设置中选择模型", "Invalid input: Choose a model in Settings first."],
    ["a kind's prefix and a detail its table lacks", "未找到: 别的文字", "Not found: 别的文字"],
    ["a catalogued text with values in it", "无法打开目录: /g/Mods", "Could not open the folder: /g/Mods"],
    ["a catalogued text without values", "请先为游戏确认适配包", "Confirm the game adapter first."],
    [
      "a template whose value repeats",
      "Heroic 只能启动游戏本身，无法运行所选程序 a.exe。请清空启动程序，以通过 Heroic 启动游戏。",
      "Heroic can only start the game itself and cannot run the chosen program a.exe. Clear the launch program to start the game through Heroic.",
    ],
    ["a raw text of the raw table", "7-Zip 监控线程异常结束", "7-Zip's monitoring thread ended abnormally."],
    ["a text nothing knows", "something else", "something else"],
  ])("%s", (_name, text, english) => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(displayedErrorText(text)).toBe(english);
    applyLocaleState({ locale: null, effective_locale: "zh-CN" });
    expect(displayedErrorText(text)).toBe(text);
  });

  it("recovers the error object the display text was made from", () => {
    expect(errorObjectOfDisplay("冲突: CurseForge 返回的文件 ID 与请求不符")).toEqual({ ...conflict });
    expect(errorObjectOfDisplay("已取消")).toEqual({ key: "error.cancelled", message: "已取消" });
    // A value that differs between two places of one placeholder is no match for that template.
    expect(errorObjectOfDisplay("Heroic 只能启动游戏本身，无法运行所选程序 a.exe。请清空启动程序，以通过 Steam 启动游戏。").key).toBe("error.raw");
  });
});

describe("backEndText", () => {
  it("takes a text of the program's own catalogue first, else an error's display text", () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(backEndText("未配置模型")).toBe("No model is configured.");
    expect(backEndText("无效输入: 请先在设置中选择模型")).toBe("Invalid input: Choose a model in Settings first.");
  });
});
