import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { createQueryClient } from "../../shared/lib/queryClient";
import { agentEvent } from "../../test/agentEvents";
import { installIpc, removeIpc } from "../../test/ipc";
import { choosePermissionMode, resolvePermissionMode, saveComposerPreferences } from "./composerPreferences";
import { ModRequestCard } from "./components/ModRequestCard";
import { collectToolCalls } from "./selectors";

beforeEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));
afterEach(() => removeIpc());

const STORED = { model: "m", reasoning_effort: "high", permission_mode: "full_access" };

describe("composer preferences", () => {
  it.each([
    ["the composer's choice", "read_only", STORED, "read_only"],
    ["the stored mode without a choice", undefined, STORED, "full_access"],
    ["the stored mode for a null choice", null, STORED, "full_access"],
    ["none for an empty choice", "", STORED, null],
    ["none without preferences", undefined, null, null],
  ])("chooses %s", (_name, choice, preferences, mode) => {
    expect(choosePermissionMode(choice, preferences)).toBe(mode);
  });

  it("loads the preferences when no choice was made, and uses the cache otherwise", async () => {
    const ipc = installIpc({ get_composer_preferences: () => STORED });
    const client = createQueryClient();
    expect(await resolvePermissionMode("read_only", client)).toEqual({ permissionMode: "read_only", preferences: null });
    expect(ipc.calls).toEqual([]);
    expect(await resolvePermissionMode(undefined, client)).toEqual({ permissionMode: "full_access", preferences: STORED });
    expect(ipc.calls.map((c) => c.command)).toEqual(["get_composer_preferences"]);
  });

  it("keeps the saved preferences in the cache even when storing them fails", async () => {
    const ipc = installIpc({
      set_composer_preferences: () => {
        throw { key: "error.db", args: {}, message: "locked" };
      },
    });
    const client = createQueryClient();
    saveComposerPreferences(STORED, client);
    expect(client.getQueryData(["composer-preferences"])).toEqual(STORED);
    await waitFor(() => expect(ipc.calls).toEqual([{ command: "set_composer_preferences", args: { preferences: STORED } }]));
    expect(client.getQueryData(["composer-preferences"])).toEqual(STORED);
  });
});

describe("ModRequestCard", () => {
  it("names uninstall targets from the installs, then a forget preview, and falls back to short ids", async () => {
    installIpc({ list_installs: () => [{ gameId: "g1", id: "i1", name: "<i>SkyUI</i>", status: "installed" }] });
    const calls = collectToolCalls([
      agentEvent(2, "approval-request", {
        toolCallId: "f",
        approvalId: "p",
        title: "forget_uninstalled_mod",
        preview: { gameId: "g1", installId: "i2", name: "Old Mod" },
      }),
    ]);
    const longId = "install-0123456789abcdef";
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ModRequestCard
          request={{ kind: "remove", batch: true, gameId: "g1", ids: ["i1", "i2", longId] }}
          gameName={null}
          toolCalls={calls}
          messageId="m1"
        />
      </QueryClientProvider>,
    );
    const card = screen.getByRole("article", { name: "批量删除 Mod" });
    expect(within(card).getByText("游戏 g1")).toBeInTheDocument();
    expect(within(card).getByText("3 项")).toBeInTheDocument();
    const targets = within(card).getByRole("list", { name: "操作目标" });
    await waitFor(() =>
      expect(
        within(targets)
          .getAllByRole("listitem")
          .map((li) => li.textContent),
      ).toEqual(["<i>SkyUI</i>", "Old Mod", "安装记录 …6789abcdef"]),
    );
    expect(within(card).getByText(longId)).toBeInTheDocument();
  });
});

describe("ModRequestCard for installs", () => {
  it("names archives from the game's library", async () => {
    installIpc({ list_mod_library: () => [{ artifactId: "a1", gameId: "g1", name: "SkyUI 5.2" }] });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ModRequestCard request={{ kind: "install", batch: false, gameId: "g1", ids: ["a1"] }} gameName="Skyrim" toolCalls={[]} messageId="m1" />
      </QueryClientProvider>,
    );
    const card = screen.getByRole("article", { name: "安装 Mod" });
    expect(within(card).getByText("Skyrim")).toBeInTheDocument();
    expect(await within(card).findByText("SkyUI 5.2")).toBeInTheDocument();
  });
});
