// The detail page's queries and the keys its changes refresh.
import type { QueryClient } from "@tanstack/react-query";
import type { GameRecord } from "../../shared/records/games";
import { refreshKeys } from "../../shared/lib/refresh";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import type { InstallRecord, LibraryEntry, ModTag } from "./rows";

export const installsKey = (gameId: string) => ["installs", gameId] as const;
export const libraryKey = (gameId: string) => ["mod-library", gameId] as const;
export const tagsKey = (gameId: string) => ["mod-tags", gameId] as const;
export const snapshotsKey = (gameId: string) => ["snapshots", gameId] as const;
export const userRootsKey = (gameId: string) => ["user-roots", gameId] as const;
export const userRootChoicesKey = (gameId: string) => ["user-root-choices", gameId] as const;

export function useGame(gameId: string) {
  return useCommandQuery<GameRecord>(["game", gameId], "get_game", { id: gameId });
}

export function useInstalls(gameId: string) {
  return useCommandQuery<InstallRecord[]>([...installsKey(gameId)], "list_installs", { gameId });
}

export function useModLibrary(gameId: string) {
  return useCommandQuery<LibraryEntry[]>([...libraryKey(gameId)], "list_mod_library", { gameId });
}

export function useModTags(gameId: string) {
  return useCommandQuery<ModTag[]>([...tagsKey(gameId)], "list_mod_tags", { gameId });
}

export function useSnapshots(gameId: string) {
  return useCommandQuery<unknown[]>([...snapshotsKey(gameId)], "list_snapshots", { gameId });
}

export function useUserRoots(gameId: string) {
  return useCommandQuery<Record<string, string>>([...userRootsKey(gameId)], "list_user_roots", { gameId });
}

// The adapter's user-managed roots to choose from, and the folder the picker starts in (the
// Windows user folder of the game's Proton or Wine prefix, when there is one).
export interface UserRootChoices {
  roots: { id: string; hints: string[]; notes: string }[];
  startFolder: string | null;
}

export function useUserRootChoices(gameId: string) {
  return useCommandQuery<UserRootChoices>([...userRootChoicesKey(gameId)], "list_user_root_choices", { gameId });
}

// After a plan of this page was applied: the installs, snapshots and the game, and the game list.
export function refreshAfterPlan(client: QueryClient, gameId: string) {
  refreshKeys(client, [installsKey(gameId), snapshotsKey(gameId), ["game", gameId], ["games"]]);
}

// After records left the management list directly.
export function refreshAfterRemoval(client: QueryClient, gameId: string) {
  refreshKeys(client, [installsKey(gameId), libraryKey(gameId), ["game", gameId], ["games"]]);
}

export interface AgentSettings {
  model?: string | null;
  base_url?: string | null;
  [key: string]: unknown;
}
