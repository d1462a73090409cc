// The plug-in center's records and queries.
import { PLUGINS_KEY, type InstalledPlugin } from "../../shared/records/games";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";

export interface PluginDraft {
  id: string;
  slug: string;
  path: string;
  createdAt: string;
  updatedAt?: string | null;
  writeTransactionId: string;
}

export interface ValidationReport {
  valid: boolean;
  draft: { id: string; slug: string };
  transactionStatus: string;
  package?: {
    adapter: {
      name: string;
      version: string;
      platforms: string[];
      mcpServers?: { name: string }[];
      modTypes?: { id: string; name: string }[];
    };
  } | null;
  hashes?: { adapterSha256: string; skillSha256: string } | null;
  issues: { code: string; message: string }[];
  warnings: string[];
}

export interface SkillPackage {
  skill: { name: string; kind?: string; enabled: boolean; valid: boolean };
  markdown: string;
}

export const DRAFTS_KEY = ["plugin-drafts"] as const;
export const skillKey = (name: string) => ["skills", "package", name] as const;

export function usePlugins() {
  return useCommandQuery<InstalledPlugin[]>(PLUGINS_KEY, "list_plugins");
}

export function useDrafts() {
  return useCommandQuery<PluginDraft[]>(DRAFTS_KEY, "list_plugin_drafts");
}

// The source label of an installed package: from the cloud when it carries cloud evidence or its
// slug is in the catalogue, a local import when the user brought it in, else plainly installed.
export function sourceLabel(plugin: InstalledPlugin, catalogueSlugs: Set<string>): string {
  if (plugin.hasCloudEvidence || catalogueSlugs.has(plugin.slug)) return "云端插件";
  if (plugin.source === "external") return "本地导入";
  return "已安装";
}
