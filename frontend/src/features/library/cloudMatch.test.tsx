import { QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { createQueryClient } from "../../shared/lib/queryClient";
import { deferred, installIpc, removeIpc } from "../../test/ipc";
import { matchCloudAdapter, normalizeGameName, useCloudAdapterMatcher, type CloudMatch } from "./cloudMatch";
import { runPluginChange } from "../plugins";
import type { Catalogue, GameCandidate, InstalledPlugin } from "../../shared/records/games";

const CATALOGUE: Catalogue = {
  games: [
    {
      name: "Stardew Valley",
      slug: "stardew-valley",
      aliases: ["SDV"],
      steamAppId: "413150",
      plugins: [{ id: "p1", releaseId: "r1", name: "SMAPI Adapter", slug: "sdv", version: "1.2.0", platforms: ["windows", "linux"], steamAppId: null }],
    },
    {
      name: "Hollow Knight",
      slug: "hollow-knight",
      aliases: [],
      steamAppId: null,
      plugins: [{ id: "p2", releaseId: "r2", name: "Hollow Knight", slug: "hk", version: "2.0.0", platforms: ["windows"], steamAppId: "367520" }],
    },
    {
      name: "Celeste",
      slug: "celeste",
      aliases: [],
      steamAppId: "504230",
      plugins: [
        {
          id: "p3",
          releaseId: "r3",
          name: "Everest",
          slug: "everest",
          version: "1.0.0",
          platforms: ["macos"],
          steamAppId: null,
          gameName: "Celeste (Everest)",
        },
      ],
    },
  ],
};

function candidate(patch: Partial<GameCandidate> = {}): GameCandidate {
  return {
    rootPath: "/games/Stardew Valley/",
    name: "Stardew Valley",
    platform: "linux",
    status: "unidentified",
    confidence: 0.2,
    suggestedAdapterSlug: null,
    registeredGameId: null,
    sources: [],
    warnings: [],
    ...patch,
  };
}

const steam = (id: string) => ({ kind: "steam", steamAppId: id, completeInstall: true });
const installed = (patch: Partial<InstalledPlugin>): InstalledPlugin => ({
  slug: "sdv",
  name: "SMAPI Adapter",
  enabled: true,
  validated: true,
  version: "1.2.0",
  gameName: "Stardew Valley",
  ...patch,
});

const SDV: CloudMatch = { pluginId: "p1", releaseId: "r1", pluginName: "SMAPI Adapter", gameName: "Stardew Valley", reusable: false };

describe("matchCloudAdapter", () => {
  it.each<[string, GameCandidate, InstalledPlugin[], CloudMatch | null]>([
    ["by name", candidate(), [], SDV],
    ["by an alias in the folder's name", candidate({ name: "", rootPath: "C:\\Games\\SDV\\" }), [], SDV],
    ["by the game's Steam id", candidate({ name: "x", rootPath: "/g/x", sources: [steam("413150")] }), [], SDV],
    ["two Steam ids: no match", candidate({ sources: [steam("413150"), steam("1")] }), [], null],
    ["no catalogue game of that Steam id", candidate({ sources: [steam("999")] }), [], null],
    [
      "a plug-in's own Steam id for a game without one",
      candidate({ name: "hk", rootPath: "/g/hk", platform: "windows", sources: [steam("367520")] }),
      [],
      { pluginId: "p2", releaseId: "r2", pluginName: "Hollow Knight", gameName: "hk", reusable: false },
    ],
    [
      "platform unknown matches any platform",
      candidate({ name: "Celeste", rootPath: "/g/c", platform: "unknown" }),
      [],
      { pluginId: "p3", releaseId: "r3", pluginName: "Everest", gameName: "Celeste (Everest)", reusable: false },
    ],
    ["another platform: no match", candidate({ name: "Celeste", rootPath: "/g/c", platform: "linux" }), [], null],
    ["an installed plug-in of the slug at another version blocks", candidate(), [installed({ version: "1.1.0" })], null],
    ["an installed plug-in of the slug switched off blocks", candidate(), [installed({ enabled: false })], null],
    ["the same installed version is reused", candidate(), [installed({})], { ...SDV, reusable: true }],
    ["another slug already for the game blocks", candidate(), [installed({ slug: "mine", gameName: "stardew  VALLEY!" })], null],
    ["a managed folder is not matched", candidate({ registeredGameId: "g1" }), [], null],
    ["a folder with a suggested adapter is not matched", candidate({ suggestedAdapterSlug: "sdv" }), [], null],
    ["an incomplete install is not matched", candidate({ sources: [{ kind: "steam", steamAppId: "413150", completeInstall: false }] }), [], null],
    ["a likely local candidate is not matched", candidate({ status: "candidate", confidence: 0.8 }), [], null],
  ])("%s", (_name, c, plugins, expected) => {
    expect(matchCloudAdapter(c, CATALOGUE, plugins)).toEqual(expected);
  });

  it("a plug-in named exactly like its game takes the candidate's name", () => {
    const match = matchCloudAdapter(candidate({ name: "Hollow Knight Voidheart", rootPath: "/g/hollow knight", platform: "windows" }), CATALOGUE, []);
    expect(match?.gameName).toBe("Hollow Knight Voidheart");
    const byFolder = matchCloudAdapter(candidate({ name: "HK", rootPath: "/g/Hollow Knight/", platform: "windows" }), CATALOGUE, []);
    expect(byFolder?.gameName).toBe("HK");
  });

  it("normalises names by NFKC, case, letters and digits", () => {
    expect(normalizeGameName("ＳＴＡＲＤＥＷ Valley: 2!")).toBe("stardewvalley2");
    expect(normalizeGameName("原神 · Genshin")).toBe("原神genshin");
  });
});

describe("useCloudAdapterMatcher().register", () => {
  beforeEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));
  afterEach(() => removeIpc());

  function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const client = createQueryClient();
    const ipc = installIpc(handlers);
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const hook = renderHook(() => useCloudAdapterMatcher(true), { wrapper });
    return { client, ipc, hook };
  }

  it("asks to wait while the catalogue loads, unless adding locally", async () => {
    const catalogue = deferred<Catalogue>();
    const { ipc, hook } = setup({
      list_manager_plugin_games: () => catalogue.promise,
      list_plugins: () => [],
      list_games: () => [],
      register_game: (args) => ({ id: "g1", name: "Stardew Valley", rootPath: args.directory, adapterSlug: null }),
    });
    await waitFor(() => expect(hook.result.current.waiting(candidate())).toBe(true));
    await expect(hook.result.current.register(candidate(), false)).rejects.toThrow("云目录正在加载，请稍后重试，或选择仅添加本地。");
    expect(ipc.calls.some((c) => c.command === "register_game")).toBe(false);
    await act(() => hook.result.current.register(candidate(), true));
    expect(ipc.calls.find((c) => c.command === "register_game")?.args).toEqual({
      directory: "/games/Stardew Valley/",
      adapterSlug: null,
      fromDiscovery: true,
    });
  });

  it("registers with the matched cloud adapter and its game name", async () => {
    const { ipc, hook } = setup({
      list_manager_plugin_games: () => CATALOGUE,
      list_plugins: () => [],
      register_game: (args) => ({ id: "g1", name: "Stardew Valley", rootPath: args.directory, adapterSlug: "sdv" }),
    });
    await waitFor(() => expect(hook.result.current.match(candidate())).toEqual(SDV));
    await act(() => hook.result.current.register(candidate(), false));
    expect(ipc.calls.find((c) => c.command === "register_game")?.args).toEqual({
      directory: "/games/Stardew Valley/",
      adapterSlug: null,
      fromDiscovery: true,
      cloudAdapter: { pluginId: "p1", releaseId: "r1" },
      discoveryName: "Stardew Valley",
    });
  });

  it("refuses while another plug-in change holds the lock", async () => {
    const { client, ipc, hook } = setup({ list_manager_plugin_games: () => CATALOGUE, list_plugins: () => [] });
    const held = deferred<void>();
    const other = runPluginChange(client, () => held.promise);
    await expect(hook.result.current.register(candidate(), true)).rejects.toThrow("适配包操作正在进行，请稍后重试。");
    await waitFor(() => expect(hook.result.current.pending).toBe(true));
    held.resolve();
    await other;
    expect(ipc.calls.some((c) => c.command === "register_game")).toBe(false);
  });

  it("gives no match when the catalogue cannot be read, and says so", async () => {
    const { hook } = setup({ list_plugins: () => [] });
    await waitFor(() => expect(hook.result.current.unavailable).toBe(true));
    expect(hook.result.current.match(candidate())).toBeNull();
    expect(hook.result.current.waiting(candidate())).toBe(false);
  });
});
