// The trash as the page sees it, and purging it in chunks the back end accepts.
import { invokeCommand } from "../../shared/lib/invoke";

export interface TrashItem {
  id: string;
  original_path: string;
  label: string | null;
  reason: string | null;
  game_id: string | null;
  created_at: string;
  size: number;
  is_dir: boolean;
  exists: boolean;
  restore_requires_rollback: boolean;
}

export const TRASH_KEY = ["trash"] as const;
export const PURGE_CHUNK = 5000;
export const PURGE_CONFIRMATION = "GTXND_AYNON";

export interface PurgeOutcome {
  // Items deleted for good and the bytes that freed, over the chunks that succeeded.
  purged: number;
  freed: number;
  error: unknown;
}

// Chunk after chunk; a failed chunk stops the rest and is reported with what was freed before it.
export async function purgeTrash(ids: string[]): Promise<PurgeOutcome> {
  let purged = 0;
  let freed = 0;
  for (let start = 0; start < ids.length; start += PURGE_CHUNK) {
    const chunk = ids.slice(start, start + PURGE_CHUNK);
    try {
      const bytes = await invokeCommand<number>("gtxnd_aynon", { ids: chunk, confirmation: PURGE_CONFIRMATION });
      purged += chunk.length;
      freed += typeof bytes === "number" ? bytes : 0;
    } catch (error) {
      return { purged, freed, error };
    }
  }
  return { purged, freed, error: null };
}

// Restoring goes through a plan; an item missing on disk or bound to a replacement cannot.
export function restorable(items: TrashItem[]): boolean {
  return items.length > 0 && items.every((item) => item.exists && !item.restore_requires_rollback);
}
