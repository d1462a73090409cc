// The maker platform's catalogue of manager plug-ins as the pages read it, and the query that
// narrows it to what the user typed.
import { CATALOGUE_KEY } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";

// The platform's name wherever a text names it.
export const PLATFORM_NAME = "Marrowick";
export const MAX_QUERY_LENGTH = 128;

export interface CataloguePlugin {
  id: string;
  releaseId: string;
  name: string;
  slug: string;
  authorName?: string | null;
  version: string;
  gameName?: string | null;
  platforms: string[];
  steamAppId?: string | null;
  description?: string | null;
  tags?: string[];
}

export interface CatalogueGame {
  name: string;
  slug: string;
  aliases: string[];
  steamAppId?: string | null;
  plugins: CataloguePlugin[];
}

export interface CatalogueListing {
  games: CatalogueGame[];
  totalGames?: number;
  skippedEntries?: number;
}

export interface CatalogueServer {
  id: string;
  name: string;
  transport: string;
  command?: string | null;
  args?: string[] | null;
  url?: string | null;
}

export interface CataloguePreview {
  plugin: CataloguePlugin;
  gameName: string;
  source: string;
  display?: { coverUrl?: string | null; description?: string | null } | null;
  mcpServers: CatalogueServer[];
  adapterJson: string;
  skillMarkdown: string;
}

export const displayKey = (releaseId: string) => ["manager-plugin-display", releaseId] as const;
export const previewKey = (pluginId: string, releaseId: string) => ["manager-plugin-preview", pluginId, releaseId] as const;

export function useCatalogue(enabled = true) {
  return useCommandQuery<CatalogueListing>(CATALOGUE_KEY, "list_manager_plugin_games", {}, enabled);
}

// Ids arrive as numbers or texts; both compare as text.
const idText = (value: unknown) => (value === null || value === undefined ? "" : String(value));

// The games the query keeps: all for an empty query; else a game whose Steam id is the query, whose
// name, slug or an alias holds it, or one of whose plug-ins has that Steam id or holds it in its
// name or slug.
export function filterCatalogue(games: CatalogueGame[], query: string): CatalogueGame[] {
  const q = query.trim().toLowerCase();
  if (!q) return games;
  const holds = (text: string | null | undefined) => !!text && text.toLowerCase().includes(q);
  return games.filter(
    (game) =>
      idText(game.steamAppId) === q ||
      holds(game.name) ||
      holds(game.slug) ||
      (game.aliases ?? []).some(holds) ||
      game.plugins.some((p) => idText(p.steamAppId) === q || holds(p.name) || holds(p.slug)),
  );
}

const PLATFORM_LABELS: Record<string, string> = { windows: "Windows", macos: "macOS", linux: "Linux" };

export function platformsLabel(platforms: string[]): string {
  return platforms.map((p) => PLATFORM_LABELS[p] ?? p).join(" / ");
}

// Author, version and platforms, joined by " · ", empty parts left out.
export function pluginLine(plugin: CataloguePlugin): string {
  return [plugin.authorName ?? "", plugin.version, platformsLabel(plugin.platforms ?? [])].filter((part) => part).join(" · ");
}

export function steamLine(plugin: CataloguePlugin, game?: CatalogueGame): string | null {
  const id = idText(plugin.steamAppId) || idText(game?.steamAppId);
  return id ? `Steam App ID ${id}` : null;
}

export function versionNote(localVersion: string, cloudVersion: string): string | null {
  if (localVersion === cloudVersion) return null;
  return translate("本地版本 {version}，云端版本 {value2}。", { version: localVersion, value2: cloudVersion });
}
