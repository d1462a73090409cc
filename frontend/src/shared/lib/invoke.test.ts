import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandFailure, invokeCommand, isCommandError, listenEvent, NotInDesktopWindowError } from "./invoke";
import type { NativeIpc } from "./ipc";

function installIpc(ipc: NativeIpc) {
  window.__VLM_IPC__ = ipc;
}

afterEach(() => {
  delete window.__VLM_IPC__;
});

describe("invokeCommand", () => {
  it("passes the command and its arguments to the native channel and resolves with the reply", async () => {
    const invoke = vi.fn().mockResolvedValue({ dataRoot: "/data" });
    installIpc({ invoke, listen: vi.fn() });

    await expect(invokeCommand("get_bootstrap_state", { a: 1 })).resolves.toEqual({ dataRoot: "/data" });
    expect(invoke).toHaveBeenCalledWith("get_bootstrap_state", { a: 1 });
  });

  it("sends an empty argument object when none is given", async () => {
    const invoke = vi.fn().mockResolvedValue(null);
    installIpc({ invoke, listen: vi.fn() });

    await invokeCommand("list_games");
    expect(invoke).toHaveBeenCalledWith("list_games", {});
  });

  it("rejects with a failure whose text is rendered and whose cause is the reply's error object", async () => {
    const error = { key: "error.invalid", args: { detail: "x" }, message: "无效输入: x" };
    installIpc({ invoke: vi.fn().mockRejectedValue(error), listen: vi.fn() });

    const failure = await invokeCommand("remove_game", { gameId: "g" }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect((failure as Error).message).toBe("无效输入: x");
    expect((failure as Error).cause).toBe(error);
    expect(isCommandError((failure as Error).cause)).toBe(true);
  });

  it("rejects with the plain text of a refused plug-in command as the message", async () => {
    const text = "Command plugin:window|minimize not allowed by ACL";
    installIpc({ invoke: vi.fn().mockRejectedValue(text), listen: vi.fn() });

    const failure = await invokeCommand("plugin:window|minimize").catch((e: unknown) => e);
    expect((failure as Error).message).toBe(text);
    expect((failure as Error).cause).toBe(text);
  });

  it("passes call options to the native channel", async () => {
    const invoke = vi.fn().mockResolvedValue(null);
    installIpc({ invoke, listen: vi.fn() });

    const body = new Uint8Array([1, 2]);
    await invokeCommand("attach", body, { headers: { "x-name": "a.txt" } });
    expect(invoke).toHaveBeenCalledWith("attach", body, { headers: { "x-name": "a.txt" } });
  });

  it("refuses outside the desktop window", async () => {
    const failure = await invokeCommand("get_bootstrap_state").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(NotInDesktopWindowError);
    expect((failure as Error).message).toBe("当前为浏览器预览，请在桌面应用中连接本地服务。");
  });
});

describe("listenEvent", () => {
  it("registers the handler with the native channel and returns its unlisten function", async () => {
    const unlisten = vi.fn();
    const listen = vi.fn().mockResolvedValue(unlisten);
    installIpc({ invoke: vi.fn(), listen });
    const handler = vi.fn();

    const stop = await listenEvent("mod://organized", handler);
    expect(listen).toHaveBeenCalledWith("mod://organized", handler);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });
});
