// The game records the pages read from the back end (only the fields they use).
import type { CommandError } from "../lib/invoke";

export interface GameRecord {
  id: string;
  name: string;
  platform: string;
  rootPath: string;
  adapterSlug: string | null;
  confidence: number;
  steamAppId: string | null;
  installedModCount: number;
  metadata?: { launchPath?: string | null } | null;
}

export interface CandidateSource {
  kind: string;
  steamAppId?: string | null;
  completeInstall?: boolean | null;
}

export interface GameCandidate {
  rootPath: string;
  name: string;
  platform: string;
  status: string;
  confidence: number;
  suggestedAdapterSlug: string | null;
  registeredGameId: string | null;
  sources: CandidateSource[];
  warnings: string[];
  warningDetails?: CommandError[];
}

export interface ScanWarning extends CommandError {
  path: string;
}

export interface ScanPage {
  candidates: GameCandidate[];
  nextCursor: string | null;
  directoriesChecked: number;
  entriesChecked: number;
  truncated: boolean;
  warnings: ScanWarning[];
}

export interface CatalogPlugin {
  id: string;
  releaseId: string;
  name: string;
  slug: string;
  version: string;
  gameName?: string | null;
  platforms: string[];
  steamAppId?: string | null;
}

export interface CatalogGame {
  name: string;
  slug: string;
  aliases: string[];
  steamAppId?: string | null;
  plugins: CatalogPlugin[];
}

export interface Catalogue {
  games: CatalogGame[];
}

export interface InstalledPlugin {
  slug: string;
  name: string;
  enabled: boolean;
  validated: boolean;
  version: string;
  gameName?: string | null;
  coverUrl?: string | null;
  updatedAt?: string | null;
  source?: string;
  hasCloudEvidence?: boolean;
  installPath?: string;
  description?: string | null;
  mcpServerNames?: string[];
}

export interface PendingTask {
  id: string;
  kind: string;
  status: string;
  title: string;
  summary: string;
  detail: string | null;
  paths: string[];
  canResolve: boolean;
  resolutionHint: string | null;
  planId: string | null;
}

export type GameChange = "select_adapter" | "remove";

export const GAMES_KEY = ["games"] as const;
export const PLUGINS_KEY = ["plugins"] as const;
export const CATALOGUE_KEY = ["manager-plugin-games"] as const;
export const gameKey = (id: string) => ["game", id] as const;
