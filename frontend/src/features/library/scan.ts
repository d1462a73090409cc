// One page of a game scan, for the library's scan dialog and the onboarding scan step alike.
import { invokeCommand } from "../../shared/lib/invoke";
import type { PageRequest } from "../../shared/lib/pagedTask";
import type { ScanPage } from "../../shared/records/games";

// One page of a scan of `folder`, or of the common locations without one.
export function scanGames(folder: string | null, page: PageRequest): Promise<ScanPage> {
  if ("cancel" in page) return invokeCommand<ScanPage>("scan_games", { options: { page } });
  return invokeCommand<ScanPage>("scan_games", {
    options: { userRoots: folder ? [folder] : [], includeCommonRoots: !folder, page },
  });
}
