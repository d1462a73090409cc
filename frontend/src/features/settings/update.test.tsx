import fs from "node:fs";
import path from "node:path";
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TEXT_DOCUMENTS } from "../../shared/i18n/catalogs";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import type { TranslatedLocale } from "../../shared/i18n/locales";
import { installIpc, removeIpc } from "../../test/ipc";
import { renderWithClient } from "../../test/renderShell";
import { UpdateCard, updateCheckDisabled, updatePollInterval, updateStatusText, type UpdateStatus } from "./components/UpdateCard";

beforeEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));
afterEach(() => removeIpc());

describe("the update card's texts", () => {
  it.each<[string, UpdateStatus | undefined, string]>([
    ["checking", { status: "checking", version: null, message: null }, "正在检查更新…"],
    ["downloading a known version", { status: "downloading", version: "1.2.0", message: null }, "正在后台下载新版本 1.2.0…"],
    ["downloading an unknown version", { status: "downloading", version: null, message: null }, "正在后台下载新版本…"],
    ["ready", { status: "ready", version: "1.2.0", message: null }, "新版本 1.2.0 已下载，关闭程序后将自动安装。"],
    ["up to date", { status: "upToDate", version: null, message: null }, "当前已是最新版本。"],
    ["an error with its message", { status: "error", version: null, message: "签名无效" }, "签名无效"],
    ["an error without a message", { status: "error", version: null, message: null }, "检查更新失败，请稍后重试。"],
    ["unsupported with its message", { status: "unsupported", version: null, message: "此版本未配置签名更新。" }, "此版本未配置签名更新。"],
    ["unsupported without a message", { status: "unsupported", version: null, message: "" }, "当前安装方式不支持自动更新。"],
    ["idle", { status: "idle", version: null, message: null }, "启动时自动检查并下载新版本，关闭程序后安装。"],
    ["nothing read yet", undefined, "启动时自动检查并下载新版本，关闭程序后安装。"],
  ])("reads %s", (_name, status, text) => {
    expect(updateStatusText(status)).toBe(text);
  });

  it.each<[UpdateStatus["status"], number | false, boolean]>([
    ["checking", 1000, true],
    ["downloading", 1000, true],
    ["ready", false, true],
    ["unsupported", false, true],
    ["upToDate", false, false],
    ["error", false, false],
    ["idle", false, false],
  ])("polls %s every %s and disables the check: %s", (state, interval, disabled) => {
    expect(updatePollInterval({ status: state })).toBe(interval);
    expect(updateCheckDisabled({ status: state })).toBe(disabled);
  });
});

describe("the updater's own messages", () => {
  // The fixed texts the back end's updater puts into "message", read from its header.
  const header = fs.readFileSync(path.resolve(__dirname, "../../../../src/app/app_updater.hpp"), "utf8");
  const messages = Array.from(header.matchAll(/\bkUpdate\w*Text\s*=\s*"([^"]*)"/g), (m) => m[1]);
  const locales: TranslatedLocale[] = ["de", "en", "es", "fr", "it", "ja", "ko", "pt-BR", "ru"];

  it("are translated in all nine documents", () => {
    expect(messages).toHaveLength(6);
    for (const locale of locales) {
      expect(
        messages.filter((text) => !(text in TEXT_DOCUMENTS[locale])),
        locale,
      ).toEqual([]);
    }
  });

  it.each<[string, UpdateStatus, string]>([
    ["an unconfigured build", { status: "unsupported", message: "此版本未配置签名更新。" }, "This version has no signed updates configured."],
    [
      "a failed download",
      { status: "error", message: "无法下载或验证应用更新，请稍后重试。" },
      "Could not download or verify the app update. Try again later.",
    ],
    ["a message of no document", { status: "error", message: "签名无效" }, "签名无效"],
  ])("read in English for %s", (_name, status, text) => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(updateStatusText(status)).toBe(text);
  });
});

describe("the update card", () => {
  it("reads the status again while the updater checks and downloads", async () => {
    const answers: UpdateStatus[] = [
      { status: "checking", version: null, message: null },
      { status: "downloading", version: "1.2.0", message: null },
      { status: "ready", version: "1.2.0", message: null },
    ];
    const ipc = installIpc({ get_app_update_status: () => answers.shift() ?? { status: "ready", version: "1.2.0", message: null } });
    renderWithClient(<UpdateCard />);
    expect(await screen.findByText("正在检查更新…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "检查更新" })).toBeDisabled();
    expect(await screen.findByText("新版本 1.2.0 已下载，关闭程序后将自动安装。", undefined, { timeout: 5000 })).toBeInTheDocument();
    expect(ipc.calls.filter((c) => c.command === "get_app_update_status")).toHaveLength(3);
    expect(screen.getByRole("button", { name: "检查更新" })).toBeDisabled();
  });

  it("shows the check's answer as the status", async () => {
    const user = userEvent.setup();
    const ipc = installIpc({
      get_app_update_status: () => ({ status: "idle", version: null, message: null }),
      check_app_update: () => ({ status: "upToDate", version: null, message: null }),
    });
    renderWithClient(<UpdateCard />);
    const button = await screen.findByRole("button", { name: "检查更新" });
    await waitFor(() => expect(button).toBeEnabled());
    await user.click(button);
    expect(await screen.findByText("当前已是最新版本。")).toBeInTheDocument();
    expect(ipc.calls.filter((c) => c.command === "check_app_update")).toHaveLength(1);
  });

  it("shows a failed check's error", async () => {
    const user = userEvent.setup();
    installIpc({
      get_app_update_status: () => ({ status: "error", version: null, message: "网络不可用" }),
      check_app_update: () => {
        throw { key: "error.raw", args: {}, message: "更新服务无响应" };
      },
    });
    renderWithClient(<UpdateCard />);
    expect(await screen.findByText("网络不可用")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "检查更新" }));
    expect(await screen.findByText("更新服务无响应")).toBeInTheDocument();
  });

  it("sends to the desktop application outside it", () => {
    renderWithClient(<UpdateCard />);
    expect(screen.getByText("请在桌面应用中检查更新。")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "检查更新" })).toBeDisabled();
  });
});
