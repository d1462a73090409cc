import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, installIpc, removeIpc } from "../../test/ipc";
import { applyLocaleState, localeState } from "../i18n/localeStore";
import { loadLocale, resetLocaleSyncForTests, saveLocale, startLocale, useLocaleSaver, useCurrentLocale } from "./localeSync";
import { translate } from "../i18n/translate";

beforeEach(() => {
  resetLocaleSyncForTests();
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  localStorage.clear();
});
afterEach(() => removeIpc());

describe("locale loading", () => {
  it("applies the back end's state at start and sets the document language", async () => {
    installIpc({ get_app_locale: () => ({ locale: "en", effective_locale: "en" }) });
    await startLocale();
    expect(localeState()).toEqual({ locale: "en", effective_locale: "en" });
    expect(document.documentElement.lang).toBe("en");
  });

  it("keeps the page's own state when the first load fails", async () => {
    installIpc({
      get_app_locale: () => {
        throw { key: "error.db", args: { detail: "x" }, message: "数据库错误: x" };
      },
    });
    Object.defineProperty(navigator, "languages", { value: ["ru-RU"], configurable: true });
    await expect(startLocale()).resolves.toBeUndefined();
    expect(localeState()).toEqual({ locale: null, effective_locale: "ru" });
  });

  it("ignores a state with an unsupported code", async () => {
    installIpc({ get_app_locale: () => ({ locale: "xx", effective_locale: "xx" }) });
    await loadLocale();
    expect(localeState().effective_locale).toBe("zh-CN");
  });

  it("applies only the newest answer", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first.promise, second.promise];
    installIpc({ get_app_locale: () => answers.shift() });
    const a = loadLocale();
    const b = loadLocale();
    second.resolve({ locale: "fr", effective_locale: "fr" });
    await b;
    first.resolve({ locale: "de", effective_locale: "de" });
    await a;
    expect(localeState().effective_locale).toBe("fr");
  });

  it("drops a load answered after a save began", async () => {
    const load = deferred<unknown>();
    installIpc({
      get_app_locale: () => load.promise,
      set_app_locale: (args) => ({ locale: args.locale, effective_locale: args.locale }),
    });
    const pendingLoad = loadLocale();
    await saveLocale("ja");
    load.resolve({ locale: "ko", effective_locale: "ko" });
    await pendingLoad;
    expect(localeState()).toEqual({ locale: "ja", effective_locale: "ja" });
  });

  it("starts no load while a save runs", async () => {
    const save = deferred<unknown>();
    const ipc = installIpc({ set_app_locale: () => save.promise, get_app_locale: () => ({ locale: "ko", effective_locale: "ko" }) });
    const saving = saveLocale("it");
    await loadLocale();
    expect(ipc.calls.map((c) => c.command)).toEqual(["set_app_locale"]);
    save.resolve({ locale: "it", effective_locale: "it" });
    await saving;
    expect(localeState().effective_locale).toBe("it");
  });
});

function Selector() {
  const { save, pending, error } = useLocaleSaver();
  useCurrentLocale();
  return (
    <div>
      <button onClick={() => save("xx" as never)}>bad</button>
      <button onClick={() => save("en")}>en</button>
      <span data-testid="pending">{String(pending)}</span>
      <span role="alert">{error ?? ""}</span>
      <span data-testid="label">{translate("回收站")}</span>
    </div>
  );
}

describe("useLocaleSaver", () => {
  it("shows a refused save as the error in the language in force and leaves the language", async () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    installIpc({
      set_app_locale: () => {
        throw { key: "locale.unsupported", args: {}, message: "无效输入: 不支持此应用语言，请从语言列表中选择" };
      },
    });
    render(<Selector />);
    await userEvent.click(screen.getByText("bad"));
    expect(await screen.findByRole("alert")).toHaveTextContent("This app language is not supported. Choose a language from the list.");
    expect(screen.getByTestId("pending")).toHaveTextContent("false");
    expect(localeState().effective_locale).toBe("en");
  });

  it("renders the texts again after a successful save and ignores a second save while one runs", async () => {
    const answer = deferred<unknown>();
    const ipc = installIpc({ set_app_locale: () => answer.promise });
    render(<Selector />);
    expect(screen.getByTestId("label")).toHaveTextContent("回收站");
    await userEvent.click(screen.getByText("en"));
    expect(screen.getByTestId("pending")).toHaveTextContent("true");
    await userEvent.click(screen.getByText("en"));
    expect(ipc.calls).toHaveLength(1);
    await act(async () => answer.resolve({ locale: "en", effective_locale: "en" }));
    expect(screen.getByTestId("label")).toHaveTextContent("Trash");
    expect(screen.getByTestId("pending")).toHaveTextContent("false");
  });

  it("stores the choice under vlm.language in a browser preview", async () => {
    await saveLocale("ko");
    expect(localStorage.getItem("vlm.language")).toBe("ko");
    expect(localeState()).toEqual({ locale: "ko", effective_locale: "ko" });
    await saveLocale(null);
    expect(localStorage.getItem("vlm.language")).toBeNull();
    expect(localeState().locale).toBeNull();
  });
});
