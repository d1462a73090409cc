import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { keepPlace, keptPlace } from "./placeHistory";
import { initialShellState, MIGRATION_ORIGIN_KEY, resetShellStoreForTests, shellStore } from "./shellStore";
import { VIEWS } from "./shellTypes";

type Marked = { __VLM_PAGE_RESUMED__?: boolean };

beforeEach(() => {
  localStorage.clear();
  window.history.replaceState(null, "");
  resetShellStoreForTests();
  // As the desktop window marks a page it loads again after the web process ended.
  (window as Marked).__VLM_PAGE_RESUMED__ = true;
});
afterEach(() => {
  delete (window as Marked).__VLM_PAGE_RESUMED__;
});

describe("the place in the page's history entry", () => {
  it("follows the view, the game and the conversation, and keeps the entry's other state", () => {
    window.history.replaceState({ other: 1 }, "");
    shellStore.selectGame("g1");
    expect(window.history.state).toEqual({ other: 1, vlmPlace: { view: "detail", gameId: "g1", conversationId: null } });
    shellStore.openConversation("c1");
    expect(window.history.state.vlmPlace).toEqual({ view: "agent", gameId: "g1", conversationId: "c1" });
  });

  it("is where a page loaded again from the entry starts", () => {
    shellStore.selectGame("g1");
    expect(initialShellState()).toMatchObject({ view: "detail", gameId: "g1", conversationId: null });
    shellStore.navigate("trash");
    expect(initialShellState().view).toBe("trash");
  });

  // The views are named once, in shellTypes.ts; the table of views has a page for each of them.
  it.each(VIEWS)("comes back to the %s view", (view) => {
    keepPlace({ view, gameId: "g1", conversationId: "c1" });
    expect(keptPlace()).toEqual({ view, gameId: "g1", conversationId: "c1" });
  });

  it("is not where any other load starts", () => {
    shellStore.navigate("trash");
    delete (window as Marked).__VLM_PAGE_RESUMED__;
    expect(initialShellState().view).toBe("agent");
  });

  it("gives way to onboarding when a relocation was started there", () => {
    shellStore.navigate("trash");
    localStorage.setItem(MIGRATION_ORIGIN_KEY, "/old/root");
    expect(initialShellState().view).toBe("onboarding");
  });

  it.each([
    ["no place", { other: 1 }],
    ["an unknown view", { vlmPlace: { view: "elsewhere", gameId: null, conversationId: null } }],
    ["the detail view without a game", { vlmPlace: { view: "detail", gameId: null, conversationId: null } }],
    ["a place that is no record", { vlmPlace: "library" }],
  ])("is ignored with %s: the page opens on the agent view", (_name, entry) => {
    window.history.replaceState(entry, "");
    expect(initialShellState()).toMatchObject({ view: "agent", gameId: null, conversationId: null });
  });
});
