import { describe, expect, it, vi } from "vitest";
import { createQueryClient } from "./queryClient";
import { refreshGames } from "./refresh";

describe("refreshGames", () => {
  it.each([
    ["games only", [], false, [["games"]]],
    ["each game and its library", ["g1", "g2"], false, [["games"], ["game", "g1"], ["mod-library", "g1"], ["game", "g2"], ["mod-library", "g2"]]],
    ["conversations when the workspace changed", ["g1"], true, [["games"], ["game", "g1"], ["mod-library", "g1"], ["conversations"], ["conversation"]]],
  ])("%s", (_name, ids, workspaceChanged, keys) => {
    const client = createQueryClient();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    refreshGames(ids, workspaceChanged, client);
    expect(invalidate.mock.calls.map((c) => c[0]?.queryKey)).toEqual(keys);
  });

  it("covers every longer key that begins with a refreshed one", async () => {
    const client = createQueryClient();
    client.setQueryData(["conversation", "c1"], 1);
    client.setQueryData(["mod-library", "g9"], 1);
    refreshGames([], true, client);
    expect(client.getQueryState(["conversation", "c1"])?.isInvalidated).toBe(true);
    expect(client.getQueryState(["mod-library", "g9"])?.isInvalidated).toBe(false);
  });
});
