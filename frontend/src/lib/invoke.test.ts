import { afterEach, describe, expect, it, vi } from "vitest";
import { invokeCommand, isCommandError, listenEvent, NotInDesktopWindowError } from "./invoke";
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

  it("rejects with the error object of the reply unchanged", async () => {
    const error = { key: "error.invalid", args: { detail: "x" }, message: "参数无效：x" };
    installIpc({ invoke: vi.fn().mockRejectedValue(error), listen: vi.fn() });

    const failure = await invokeCommand("remove_game", { gameId: "g" }).catch((e: unknown) => e);
    expect(failure).toBe(error);
    expect(isCommandError(failure)).toBe(true);
  });

  it("rejects with the plain text of a refused plug-in command", async () => {
    const text = "Command plugin:window|minimize not allowed by ACL";
    installIpc({ invoke: vi.fn().mockRejectedValue(text), listen: vi.fn() });

    const failure = await invokeCommand("plugin:window|minimize").catch((e: unknown) => e);
    expect(failure).toBe(text);
    expect(isCommandError(failure)).toBe(false);
  });

  it("refuses outside the desktop window", async () => {
    await expect(invokeCommand("get_bootstrap_state")).rejects.toBeInstanceOf(NotInDesktopWindowError);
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
