import type { QueryClient } from "@tanstack/react-query";
import { queryClient } from "./queryClient";

// Marks the keys stale and refetches those on screen; a shorter key covers every longer one.
export function refreshKeys(client: QueryClient, keys: readonly (readonly unknown[])[]) {
  for (const queryKey of keys) void client.invalidateQueries({ queryKey: [...queryKey] });
}

// After games changed: the list, each game and its library; conversations too when the workspace
// of a conversation changed with them.
export function refreshGames(gameIds: readonly string[], workspaceChanged: boolean, client: QueryClient = queryClient) {
  const keys: unknown[][] = [["games"]];
  for (const id of gameIds) keys.push(["game", id], ["mod-library", id]);
  if (workspaceChanged) keys.push(["conversations"], ["conversation"]);
  refreshKeys(client, keys);
}

export const CATALOG_UPDATED_KEYS = [["plugins"], ["skills"], ["mcp"], ["games"], ["game"], ["mod-library"], ["manager-plugin-preview"]] as const;
