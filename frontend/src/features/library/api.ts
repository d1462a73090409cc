// The library's queries and the keys its changes refresh.
import type { QueryClient } from "@tanstack/react-query";
import { GAMES_KEY, PLUGINS_KEY, gameKey, type GameRecord, type InstalledPlugin } from "../../shared/records/games";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";

export function useGames() {
  return useCommandQuery<GameRecord[]>(GAMES_KEY, "list_games");
}

export function useInstalledPlugins(enabled = true) {
  return useCommandQuery<InstalledPlugin[]>(PLUGINS_KEY, "list_plugins", undefined, enabled);
}

// A changed game: stored under its own key and refreshed in the list.
export function storeGame(client: QueryClient, game: GameRecord) {
  client.setQueryData(gameKey(game.id), game);
  void client.invalidateQueries({ queryKey: GAMES_KEY });
  void client.invalidateQueries({ queryKey: gameKey(game.id) });
}

// Installed plug-ins that may be bound to a game.
export function usablePlugins(plugins: InstalledPlugin[] | undefined): InstalledPlugin[] {
  return (plugins ?? []).filter((p) => p.enabled && p.validated);
}
