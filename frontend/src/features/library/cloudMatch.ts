// Matching scanned folders with the cloud catalogue of adapter packages, and registering them with
// the matched package (or locally only).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { PluginChangeBusy, pluginChangeHeld, runPluginChange, usePluginChangeHeld } from "../plugins";
import {
  CATALOGUE_KEY,
  GAMES_KEY,
  PLUGINS_KEY,
  gameKey,
  type CatalogGame,
  type Catalogue,
  type GameCandidate,
  type GameRecord,
  type InstalledPlugin,
} from "../../shared/records/games";

export const CATALOGUE_FRESH_MS = 300_000;
const HIGH_CONFIDENCE = 0.8;

export const CATALOGUE_LOADING_TEXT = "云目录正在加载，请稍后重试，或选择仅添加本地。";
export const PLUGIN_CHANGE_BUSY_TEXT = "适配包操作正在进行，请稍后重试。";

export interface CloudMatch {
  pluginId: string;
  releaseId: string;
  pluginName: string;
  gameName: string;
  reusable: boolean;
}

// NFKC, lower case, letters and digits only.
export function normalizeGameName(text: string): string {
  return text
    .normalize("NFKC")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]/gu, "");
}

function lastComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

export function cloudEligible(candidate: GameCandidate): boolean {
  if (candidate.registeredGameId) return false;
  if (candidate.suggestedAdapterSlug) return false;
  if (candidate.sources.some((source) => source.completeInstall === false)) return false;
  return !(candidate.status === "candidate" && candidate.confidence >= HIGH_CONFIDENCE);
}

export function matchCloudAdapter(
  candidate: GameCandidate,
  catalogue: Catalogue | undefined,
  installed: InstalledPlugin[] | undefined,
): CloudMatch | null {
  if (!catalogue || !installed || !cloudEligible(candidate)) return null;
  const steamIds = new Set(candidate.sources.filter((s) => s.kind === "steam" && s.steamAppId).map((s) => s.steamAppId as string));
  if (steamIds.size > 1) return null;
  const steamId = steamIds.size === 1 ? [...steamIds][0] : null;
  const names = new Set([normalizeGameName(candidate.name), normalizeGameName(lastComponent(candidate.rootPath))]);
  names.delete("");

  const games = catalogue.games.filter((game: CatalogGame) => {
    if (steamId) {
      if (game.steamAppId) return game.steamAppId === steamId;
      return game.plugins.some((plugin) => plugin.steamAppId === steamId);
    }
    return [game.name, game.slug, ...(game.aliases ?? [])].some((text) => names.has(normalizeGameName(text)));
  });
  if (games.length !== 1) return null;
  const game = games[0];

  const plugins = game.plugins.filter((plugin) => {
    if (candidate.platform !== "unknown" && !plugin.platforms.includes(candidate.platform)) return false;
    return !steamId || (plugin.steamAppId || game.steamAppId) === steamId;
  });
  if (plugins.length !== 1) return null;
  const plugin = plugins[0];

  const same = installed.find((p) => p.slug === plugin.slug);
  if (same && (!same.enabled || !same.validated || same.version !== plugin.version)) return null;
  const gameKeyName = normalizeGameName(game.name);
  if (installed.some((p) => p.slug !== plugin.slug && p.gameName && normalizeGameName(p.gameName) === gameKeyName)) {
    return null;
  }
  const namedLikeGame = game.plugins.some((p) => p.name === game.name);
  return {
    pluginId: plugin.id,
    releaseId: plugin.releaseId,
    pluginName: plugin.name,
    gameName: plugin.gameName || (namedLikeGame ? candidate.name : game.name),
    reusable: same !== undefined,
  };
}

export interface CloudAdapterMatcher {
  match(candidate: GameCandidate): CloudMatch | null;
  register(candidate: GameCandidate, localOnly: boolean): Promise<GameRecord>;
  waiting(candidate: GameCandidate): boolean;
  pending: boolean;
  // The catalogue or the installed list could not be read: nothing matches, adding stays local.
  unavailable: boolean;
}

export function useCloudAdapterMatcher(enabled: boolean): CloudAdapterMatcher {
  const client = useQueryClient();
  const active = enabled && isDesktop();
  const catalogue = useQuery<Catalogue>({
    queryKey: CATALOGUE_KEY,
    queryFn: () => invokeCommand<Catalogue>("list_manager_plugin_games", {}),
    enabled: active,
    retry: false,
    staleTime: CATALOGUE_FRESH_MS,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
    networkMode: "always",
  });
  const installed = useQuery<InstalledPlugin[]>({
    queryKey: PLUGINS_KEY,
    queryFn: () => invokeCommand<InstalledPlugin[]>("list_plugins"),
    enabled: active,
    retry: false,
    staleTime: CATALOGUE_FRESH_MS,
  });
  const pending = usePluginChangeHeld();
  const loading = active && (catalogue.isLoading || installed.isLoading);

  const match = useCallback(
    (candidate: GameCandidate) => (active ? matchCloudAdapter(candidate, catalogue.data, installed.data) : null),
    [active, catalogue.data, installed.data],
  );
  const waiting = useCallback((candidate: GameCandidate) => loading && cloudEligible(candidate), [loading]);

  const register = useCallback(
    async (candidate: GameCandidate, localOnly: boolean): Promise<GameRecord> => {
      if (pluginChangeHeld(client)) throw new Error(translate(PLUGIN_CHANGE_BUSY_TEXT));
      const found = localOnly ? null : match(candidate);
      try {
        return await runPluginChange(client, async () => {
          if (!localOnly && waiting(candidate)) throw new Error(translate(CATALOGUE_LOADING_TEXT));
          const game = await invokeCommand<GameRecord>("register_game", {
            directory: candidate.rootPath,
            adapterSlug: candidate.suggestedAdapterSlug,
            fromDiscovery: true,
            ...(found ? { cloudAdapter: { pluginId: found.pluginId, releaseId: found.releaseId }, discoveryName: found.gameName } : {}),
          });
          client.setQueryData(gameKey(game.id), game);
          client.setQueryData<GameRecord[]>(GAMES_KEY, (old) => (old ? [...old.filter((g) => g.id !== game.id), game] : old));
          void client.invalidateQueries({ queryKey: GAMES_KEY });
          if (found) {
            for (const key of [PLUGINS_KEY, ["skills"], ["mcp"]]) void client.invalidateQueries({ queryKey: key });
          }
          return game;
        });
      } catch (failure) {
        if (failure instanceof PluginChangeBusy) throw new Error(translate(PLUGIN_CHANGE_BUSY_TEXT), { cause: failure });
        throw failure;
      }
    },
    [client, match, waiting],
  );

  const unavailable = active && (catalogue.isError || installed.isError);
  return { match, register, waiting, pending, unavailable };
}
