import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyLocaleState } from "../shared/i18n/localeStore";
import { useWritable } from "../shared/lib/bootstrap";
import { BOOTSTRAP, renderShell, renderWithClient } from "../test/renderShell";
import { deferred, installIpc, removeIpc } from "../test/ipc";
import { clearNoticesForTests } from "../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../shared/stores/shellStore";

function setWidth(px: number) {
  Object.defineProperty(window, "innerWidth", { value: px, configurable: true, writable: true });
}

beforeEach(() => {
  localStorage.clear();
  setWidth(1440);
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
});
afterEach(() => {
  removeIpc();
  vi.useRealTimers();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.classList.remove("theme-switching");
});

const mainNav = () => screen.queryByRole("navigation", { name: "主导航" });

describe("bootstrap gate", () => {
  it("shows only the preparing status while the record loads", async () => {
    installIpc({ get_bootstrap_state: () => deferred().promise });
    renderShell();
    expect(await screen.findByText("正在准备桌面服务…")).toBeInTheDocument();
    expect(mainNav()).toBeNull();
    expect(screen.queryByRole("main")).toBeNull();
  });

  it("sends a first run to onboarding, and leaving it gives the layout on the library", async () => {
    const ipc = installIpc({
      get_bootstrap_state: () => ({ ...BOOTSTRAP, onboardingCompleted: false, isFirstRun: true }),
      set_onboarding_completed: () => "ok",
    });
    const { client } = renderShell();
    expect(await screen.findByRole("heading", { name: "欢迎使用 Velmora" })).toBeInTheDocument();
    expect(mainNav()).toBeNull();

    await userEvent.click(screen.getByRole("button", { name: "退出引导" }));
    expect(await screen.findByRole("navigation", { name: "主导航" })).toBeInTheDocument();
    expect(ipc.calls.filter((c) => c.command === "set_onboarding_completed")).toEqual([
      { command: "set_onboarding_completed", args: { completed: true } },
    ]);
    expect(client.getQueryData(["bootstrap"])).toMatchObject({ onboardingCompleted: true, isFirstRun: false, resumeOnboarding: false });
    expect(within(mainNav()!).getByRole("button", { name: "游戏库" })).toHaveAttribute("aria-current", "page");
    // The record is not fetched again: the cached one lifted the gate.
    expect(ipc.calls.filter((c) => c.command === "get_bootstrap_state")).toHaveLength(1);
  });

  it("keeps onboarding up with the error when completing it fails", async () => {
    installIpc({
      get_bootstrap_state: () => ({ ...BOOTSTRAP, resumeOnboarding: true }),
      set_onboarding_completed: () => {
        throw { key: "error.db", args: { detail: "disk I/O error" }, message: "数据库错误: disk I/O error" };
      },
    });
    renderShell();
    await userEvent.click(await screen.findByRole("button", { name: "退出引导" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("数据库错误: disk I/O error");
    expect(mainNav()).toBeNull();
  });

  it("shows the recovery error on the layout and turns writes off", async () => {
    installIpc({ get_bootstrap_state: () => ({ ...BOOTSTRAP, recoveryError: "txn_1 无法回滚" }) });
    function Probe() {
      return <span data-testid="writable">{String(useWritable())}</span>;
    }
    const { client } = renderShell();
    expect(await screen.findByText("文件事务恢复需要处理：txn_1 无法回滚")).toBeInTheDocument();
    renderWithClient(<Probe />, client);
    expect(screen.getByTestId("writable")).toHaveTextContent("false");
  });

  it("is writable in the desktop window once a clean record has loaded", async () => {
    installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    function Probe() {
      return <span data-testid="writable">{String(useWritable())}</span>;
    }
    renderWithClient(<Probe />);
    await waitFor(() => expect(screen.getByTestId("writable")).toHaveTextContent("true"));
  });

  it("shows a failed bootstrap fetch as a banner over the layout and does not fetch again", async () => {
    const ipc = installIpc({
      get_bootstrap_state: () => {
        throw { key: "error.db", args: { detail: "locked" }, message: "数据库错误: locked" };
      },
    });
    renderShell();
    expect(await screen.findByRole("alert")).toHaveTextContent("数据库错误: locked");
    expect(mainNav()).toBeInTheDocument();
    await userEvent.click(within(mainNav()!).getByRole("button", { name: "回收站" }));
    expect(ipc.calls.filter((c) => c.command === "get_bootstrap_state")).toHaveLength(1);
  });

  it("in a browser shows the layout with the preview banner", async () => {
    function Probe() {
      return <span data-testid="writable">{String(useWritable())}</span>;
    }
    renderShell();
    renderWithClient(<Probe />);
    expect(await screen.findByText("未连接桌面服务，游戏目录与文件操作不可用。")).toBeInTheDocument();
    expect(mainNav()).toBeInTheDocument();
    expect(screen.getByTestId("writable")).toHaveTextContent("false");
  });
});

describe("navigation", () => {
  beforeEach(() => {
    installIpc({ get_bootstrap_state: () => BOOTSTRAP });
  });

  it("lists the views in order and marks only the shown one as the current page", async () => {
    renderShell();
    const nav = await screen.findByRole("navigation", { name: "主导航" });
    expect(
      within(nav)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Agent", "游戏库", "插件中心", "回收站", "历史对话"]);
    await userEvent.click(within(nav).getByRole("button", { name: "回收站" }));
    expect(within(nav).getByRole("button", { name: "回收站" })).toHaveAttribute("aria-current", "page");
    expect(within(nav).getByRole("button", { name: "Agent" })).not.toHaveAttribute("aria-current");
    expect(await screen.findByRole("heading", { name: "回收站" })).toBeInTheDocument();
    expect(within(screen.getByRole("navigation", { name: "导航" })).getByText("回收站")).toBeInTheDocument();
  });

  it("highlights the library while a game's detail is shown, without marking it current", async () => {
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    act(() => shellStore.selectGame("g1"));
    const library = within(mainNav()!).getByRole("button", { name: "游戏库" });
    expect(library).toHaveClass("is-active");
    expect(library).not.toHaveAttribute("aria-current");
    expect(within(screen.getByRole("navigation", { name: "导航" })).getByText("游戏详情")).toBeInTheDocument();
  });

  it("renders every text again in the chosen language", async () => {
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    act(() => {
      applyLocaleState({ locale: "en", effective_locale: "en" });
    });
    const nav = screen.getByRole("navigation", { name: "Main navigation" });
    expect(
      within(nav)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Agent", "Library", "Plugins", "Trash", "History"]);
    expect(screen.getByRole("button", { name: "Settings" })).toBeInTheDocument();
  });
});

describe("sidebar", () => {
  beforeEach(() => {
    installIpc({ get_bootstrap_state: () => BOOTSTRAP });
  });
  const sidebar = () => document.querySelector(".sidebar")!;

  it.each([
    ["a wide window opens it", 1440, null, "open"],
    ["a narrow window collapses it", 900, null, "closed"],
    ["a stored choice wins over a narrow window", 900, "open", "open"],
    ["a stored choice wins over a wide window", 1440, "closed", "closed"],
  ])("%s", async (_name, width, stored, expected) => {
    setWidth(width);
    if (stored) localStorage.setItem("vlm.sidebar", stored);
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    expect(sidebar()).toHaveAttribute("data-state", expected);
  });

  it("follows resizes until the user chooses, and Ctrl+B stores the choice", async () => {
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    act(() => {
      setWidth(1000);
      window.dispatchEvent(new Event("resize"));
    });
    expect(sidebar()).toHaveAttribute("data-state", "closed");
    await userEvent.keyboard("{Control>}b{/Control}");
    expect(sidebar()).toHaveAttribute("data-state", "open");
    expect(localStorage.getItem("vlm.sidebar")).toBe("open");
    act(() => {
      setWidth(800);
      window.dispatchEvent(new Event("resize"));
    });
    expect(sidebar()).toHaveAttribute("data-state", "open");
  });
});

describe("theme", () => {
  it("starts from the stored choice, and only later changes ease the colours over", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    localStorage.setItem("vlm.theme", "dark");
    resetShellStoreForTests();
    installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    renderShell();
    const root = document.documentElement;
    await screen.findByRole("navigation", { name: "主导航" });
    expect(root.dataset.theme).toBe("dark");
    expect(root.classList.contains("theme-switching")).toBe(false);

    await userEvent.click(screen.getByRole("button", { name: "切换亮色主题" }));
    expect(root.dataset.theme).toBe("light");
    expect(root.style.colorScheme).toBe("light");
    expect(localStorage.getItem("vlm.theme")).toBe("light");
    expect(root.classList.contains("theme-switching")).toBe(true);
    act(() => vi.advanceTimersByTime(400));
    expect(root.classList.contains("theme-switching")).toBe(false);
    expect(screen.getByRole("button", { name: "切换暗色主题" })).toBeInTheDocument();
  });

  it("follows the system's dark preference when nothing is stored", () => {
    const matchMedia = vi.fn().mockReturnValue({ matches: true });
    vi.stubGlobal("matchMedia", matchMedia);
    resetShellStoreForTests();
    expect(shellStore.get().theme).toBe("dark");
    expect(matchMedia).toHaveBeenCalledWith("(prefers-color-scheme: dark)");
    vi.unstubAllGlobals();
  });
});

describe("event subscriptions", () => {
  it("refreshes a game's installs on mod://organized only with both ids", async () => {
    const ipc = installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    const { client } = renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    await waitFor(() => expect(ipc.listen).toHaveBeenCalledTimes(2));
    const invalidate = vi.spyOn(client, "invalidateQueries");
    act(() => ipc.emit("mod://organized", { gameId: "g1" }));
    act(() => ipc.emit("mod://organized", { gameId: "", installId: "i" }));
    expect(invalidate).not.toHaveBeenCalled();
    act(() => ipc.emit("mod://organized", { gameId: "g1", installId: "i1" }));
    expect(invalidate.mock.calls.map((c) => c[0]?.queryKey)).toEqual([
      ["installs", "g1"],
      ["mod-tags", "g1"],
    ]);
  });

  it("refreshes the catalogue's keys on each update and once when the subscription stands", async () => {
    const ipc = installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    const { client } = renderShell();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    await screen.findByRole("navigation", { name: "主导航" });
    await waitFor(() => expect(invalidate).toHaveBeenCalledTimes(7));
    act(() => ipc.emit("plugin://catalog-updated", {}));
    expect(invalidate.mock.calls.slice(7).map((c) => c[0]?.queryKey)).toEqual([
      ["plugins"],
      ["skills"],
      ["mcp"],
      ["games"],
      ["game"],
      ["mod-library"],
      ["manager-plugin-preview"],
    ]);
  });

  it("reports a failed subscription as a notice", async () => {
    const ipc = installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    ipc.listen = vi.fn(async (event: string) => {
      if (event === "plugin://catalog-updated") throw "listener refused";
      return () => {};
    });
    renderShell();
    const notices = screen.getByRole("region", { name: "通知" });
    expect(await within(notices).findByRole("status")).toHaveTextContent("无法订阅适配包更新：listener refused");
  });

  it("ends a subscription that completes after the shell went away", async () => {
    const ipc = installIpc({ get_bootstrap_state: () => BOOTSTRAP });
    const late = deferred<() => void>();
    const unlisten = vi.fn();
    ipc.listen = vi.fn(() => late.promise);
    const { unmount } = renderShell();
    await waitFor(() => expect(ipc.listen).toHaveBeenCalled());
    unmount();
    await act(async () => late.resolve(unlisten));
    expect(unlisten).toHaveBeenCalled();
  });
});

describe("shell store", () => {
  it("ignores a conversation opened from a game page the user has left", () => {
    shellStore.selectGame("g1");
    shellStore.navigate("library");
    shellStore.openConversation("c1", "g1");
    expect(shellStore.get()).toMatchObject({ view: "library", conversationId: null });
    shellStore.selectGame("g1");
    shellStore.setComposer({ text: "draft", attachments: [] });
    shellStore.openConversation("c1", "g1");
    expect(shellStore.get()).toMatchObject({ view: "agent", conversationId: "c1", composer: { text: "", attachments: [] } });
  });

  it("starts an adapter conversation with the prompt in the user's language", () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    shellStore.startAdapterChat({ name: "Skyrim", slug: "skyrim-se", gameId: "g7" });
    const s = shellStore.get();
    expect(s).toMatchObject({ view: "agent", conversationId: null, draftWorkspace: ["g7"] });
    expect(s.adapterChat).toEqual({ label: "Skyrim", gameId: "g7", prompt: s.composer.text });
    expect(s.composer.text).toBe(
      'I want to change the "Skyrim" adapter package (skyrim-se). Read the existing adapter package first, then confirm with me what to change.',
    );
    shellStore.startAdapterChat();
    expect(shellStore.get().adapterChat?.label).toBe("Create adapter package");
    expect(shellStore.get().draftWorkspace).toBeNull();
    expect(shellStore.get().composer.text).toContain("First use the existing Mod platform MCP");
  });

  it("opens onboarding first when a storage move began during onboarding", () => {
    localStorage.setItem("vlm.onboarding.migrationOrigin", "/old/root");
    resetShellStoreForTests();
    expect(shellStore.get().view).toBe("onboarding");
  });
});
