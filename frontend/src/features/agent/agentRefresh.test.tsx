import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { agentEventStore, resetAgentEventsForTests } from "./eventStore";
import { attachOperations, registerOperation, resetOperationsForTests } from "./operations/registry";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { createQueryClient } from "../../shared/lib/queryClient";
import { agentEvent, turn } from "../../test/agentEvents";
import { installIpc, removeIpc, type FakeIpc } from "../../test/ipc";
import { BOOTSTRAP, renderShell } from "../../test/renderShell";
import { libraryRefreshKeys, refreshAfterTurn } from "./agentRefresh";
import { clearNoticesForTests } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";

beforeEach(() => {
  localStorage.clear();
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  resetAgentEventsForTests();
  resetOperationsForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

function desktop(): FakeIpc {
  return installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    replay_agent_events: () => [],
    list_games: () => [],
  });
}

const mainNav = () => screen.getByRole("navigation", { name: "主导航" });
const PENDING = "查看待授权操作";

describe("tool results of an awaited turn", () => {
  it("moves a detail view whose game a done remove_game names to the library and refreshes the games", async () => {
    const ipc = desktop();
    shellStore.selectGame("g1");
    const client = createQueryClient();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    renderShell(client);
    await screen.findByRole("navigation", { name: "主导航" });
    await waitFor(() => expect(vi.mocked(ipc.listen).mock.calls.map((c) => c[0])).toContain("agent://tool-result"));
    const t = turn("c1", "t1");
    act(() => {
      ipc.emit("agent://turn-start", t(1, "turn-start", { historyThroughSeq: 0 }));
      ipc.emit("agent://tool-result", t(2, "tool-result", { toolCallId: "k", name: "remove_game", status: "done", result: { gameId: "g1" } }));
    });
    await waitFor(() => expect(within(mainNav()).getByRole("button", { name: "游戏库" })).toHaveAttribute("aria-current", "page"));
    expect(shellStore.get().view).toBe("library");
    const keys = invalidate.mock.calls.map((c) => c[0]?.queryKey);
    expect(keys).toEqual(expect.arrayContaining([["games"], ["game", "g1"], ["mod-library", "g1"], ["conversations"], ["conversation"]]));
  });

  it("leaves the detail view of another game", async () => {
    const ipc = desktop();
    shellStore.selectGame("g2");
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    await waitFor(() => expect(vi.mocked(ipc.listen).mock.calls.map((c) => c[0])).toContain("agent://tool-result"));
    const t = turn("c1", "t1");
    act(() => {
      ipc.emit("agent://turn-start", t(1, "turn-start", { historyThroughSeq: 0 }));
      ipc.emit("agent://tool-result", t(2, "tool-result", { toolCallId: "k", name: "remove_game", status: "done", result: { gameId: "g1" } }));
    });
    expect(shellStore.get().view).toBe("detail");
  });
});

describe("library rules", () => {
  const t = turn("c1", "t1");
  const call = (id: string, name: string, args: Record<string, unknown>, result: Record<string, unknown>, extra: Record<string, unknown> = {}) => [
    t(2, "tool-start", { toolCallId: id, name, arguments: args }),
    t(3, "tool-result", { toolCallId: id, name, status: "done", result, ...extra }),
  ];
  const attachment = { cataloged: true, artifactId: "art", artifact: { artifactId: "art", gameId: "g5" } };

  it.each([
    ["binding a library entry refreshes the whole library", call("k", "bind_mod_library_entry", {}, {}), [["mod-library"]]],
    ["a download for a game refreshes its library", call("k", "download_mod", {}, { gameId: "g1" }), [["mod-library", "g1"]]],
    ["a download without a game refreshes the whole library", call("k", "file_received_mod", {}, { gameId: null }), [["mod-library"]]],
    ["a download with an empty game refreshes nothing", call("k", "download_web_mod", {}, { gameId: "" }), []],
    [
      "an install names its game in the request",
      call("k", "install_library_mod", { request: { gameId: "g1" }, game_id: "g2" }, { gameId: "g3" }),
      [["games"], ["trash"], ["installs", "g1"], ["mod-tags", "g1"], ["game", "g1"], ["mod-library", "g1"]],
    ],
    [
      "an uninstall names its game in game_id",
      call("k", "uninstall_mod", { game_id: "g2" }, {}),
      [["games"], ["trash"], ["installs", "g2"], ["mod-tags", "g2"], ["game", "g2"], ["mod-library", "g2"]],
    ],
    [
      "an install without any game refreshes all installs",
      call("k", "install_mod", {}, {}),
      [["games"], ["trash"], ["installs"], ["mod-tags"], ["game"], ["mod-library"]],
    ],
    [
      "a rollback with its three ids",
      call("k", "rollback_transaction", { game_id: "g1", install_id: "i", transaction_id: "x" }, {}),
      [["games"], ["trash"], ["installs", "g1"], ["mod-tags", "g1"], ["game", "g1"], ["mod-library", "g1"]],
    ],
    ["a rollback without its install id", call("k", "rollback_transaction", { game_id: "g1", transaction_id: "x" }, {}), []],
    [
      "a platform attachment catalogued by a bridged tool",
      call("k", "mcp__m__get", {}, attachment, { hostToolKind: "marrowick_attachment_download" }),
      [["mod-library", "g5"]],
    ],
    [
      "a bridged tool result that catalogued nothing",
      call("k", "mcp__m__get", {}, { ...attachment, cataloged: false }, { hostToolKind: "marrowick_attachment_download" }),
      [],
    ],
    [
      "a bridged tool whose approval previewed the platform download",
      [
        ...call("k", "mcp__m__get", {}, attachment),
        t(4, "approval-request", {
          toolCallId: "k",
          approvalId: "p",
          title: "mcp__m__get",
          preview: { tool: "get_work_file_download", destination: "Mods/" },
        }),
      ],
      [["mod-library", "g5"]],
    ],
    [
      "a failed result refreshes nothing",
      [
        t(2, "tool-start", { toolCallId: "k", name: "uninstall_mod", arguments: { game_id: "g1" } }),
        t(3, "tool-result", { toolCallId: "k", name: "uninstall_mod", status: "error" }),
      ],
      [],
    ],
  ])("%s", (_name, events, keys) => {
    expect(libraryRefreshKeys(events)).toEqual(keys);
  });

  it("leaves out calls that the pending operations settle themselves", () => {
    expect(libraryRefreshKeys(call("k", "uninstall_mod", { game_id: "g2" }, {}), new Set(["k"]))).toEqual([]);
  });
});

describe("finished turn", () => {
  it("refreshes the conversation and what its results changed, leaving the calls of pending operations to them", () => {
    const t = turn("c1", "t1");
    const id = registerOperation({ kind: "uninstall", gameId: "g1", installId: "i1", name: "A" })!;
    attachOperations([id], "c1", "t1");
    const client = createQueryClient();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    refreshAfterTurn(
      "c1",
      [
        t(1, "turn-start", { historyThroughSeq: 0 }),
        t(2, "tool-start", { toolCallId: "u", name: "uninstall_mod", arguments: { game_id: "g1", install_id: "i1" } }),
        t(3, "tool-result", { toolCallId: "u", name: "uninstall_mod", status: "done", result: { status: "committed" } }),
        t(4, "tool-start", { toolCallId: "w", name: "write_plugin_draft", arguments: {} }),
        t(5, "tool-result", { toolCallId: "w", name: "write_plugin_draft", status: "done", result: {} }),
        t(6, "tool-start", { toolCallId: "d", name: "download_mod", arguments: {} }),
        t(7, "tool-result", { toolCallId: "d", name: "download_mod", status: "done", result: { gameId: "g2" } }),
        t(8, "done", { status: "done" }),
      ],
      client,
    );
    expect(invalidate.mock.calls.map((c) => c[0]?.queryKey)).toEqual([
      ["conversation", "c1"],
      ["conversations"],
      ["plugin-drafts"],
      ["plugins"],
      ["skills"],
      ["mod-library", "g2"],
    ]);
  });
});

describe("pending-approval button", () => {
  const approval = (conversationId: string, approvalId: string, title: string, seq = 3) =>
    agentEvent(
      seq,
      "approval-request",
      { toolCallId: `call-${approvalId}`, approvalId, title, preview: {} },
      { conversationId, turnId: `t-${conversationId}` },
    );

  it("skips questionnaires and the shown conversation, and opens the conversation on a click", async () => {
    desktop();
    shellStore.openConversation("c2");
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    act(() => agentEventStore.merge([approval("c1", "q1", "ask_user"), approval("c2", "p2", "e2e_install_mod")]));
    expect(screen.queryByRole("button", { name: PENDING })).toBeNull();

    act(() => shellStore.navigate("library"));
    await userEvent.click(await screen.findByRole("button", { name: PENDING }));
    expect(shellStore.get()).toMatchObject({ view: "agent", conversationId: "c2" });
    expect(screen.queryByRole("button", { name: PENDING })).toBeNull();

    act(() => shellStore.navigate("trash"));
    expect(await screen.findByRole("button", { name: PENDING })).toBeInTheDocument();
    act(() =>
      agentEventStore.merge([agentEvent(4, "approval-resolved", { approvalId: "p2", status: "approved" }, { conversationId: "c2", turnId: "t-c2" })]),
    );
    expect(screen.queryByRole("button", { name: PENDING })).toBeNull();
  });

  it("selects the game of a pending mod operation whose row is not on screen, or focuses its row", async () => {
    desktop();
    shellStore.navigate("library");
    const id = registerOperation({ kind: "install", gameId: "g7", artifactId: "a1", name: "A" })!;
    attachOperations([id], "c3", "t-c3");
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    act(() => agentEventStore.merge([approval("c3", "p3", "install_library_mod")]));
    await userEvent.click(await screen.findByRole("button", { name: PENDING }));
    expect(shellStore.get()).toMatchObject({ view: "detail", gameId: "g7" });

    const row = document.createElement("button");
    row.id = id;
    row.scrollIntoView = vi.fn();
    document.body.append(row);
    await userEvent.click(screen.getByRole("button", { name: PENDING }));
    expect(row).toHaveFocus();
    expect(row.scrollIntoView).toHaveBeenCalled();
    row.remove();
  });

  it("does not show in a plain browser", async () => {
    agentEventStore.merge([approval("c2", "p2", "e2e_install_mod")]);
    shellStore.navigate("library");
    renderShell();
    await screen.findByRole("navigation", { name: "主导航" });
    expect(screen.queryByRole("button", { name: PENDING })).toBeNull();
  });
});
