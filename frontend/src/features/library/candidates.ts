// Helpers over game candidates shared by the library's scan and onboarding: one list per folder,
// overlaid with the games already under management, and the warnings in the user's language.
import { errorText } from "../../shared/i18n/errorText";
import { normalizeWindowsPath } from "../../shared/lib/paths";
import type { GameCandidate, GameRecord } from "../../shared/records/games";

// The form in which two root paths are compared. A POSIX root is compared without its trailing
// "/" (the back end writes it so); a Windows text takes its normal form.
export function candidateRootKey(path: string): string {
  if (path.startsWith("/")) {
    const trimmed = path.replace(/\/+$/, "");
    return trimmed === "" ? "/" : trimmed;
  }
  return normalizeWindowsPath(path);
}

export function mergeGameCandidates(candidates: GameCandidate[], games?: GameRecord[]): GameCandidate[] {
  const merged = new Map<string, GameCandidate>();
  for (const candidate of candidates) {
    const key = candidateRootKey(candidate.rootPath);
    const first = merged.get(key);
    if (!first) merged.set(key, candidate);
    else if (!first.registeredGameId && candidate.registeredGameId) {
      merged.set(key, { ...first, registeredGameId: candidate.registeredGameId });
    }
  }
  const managed = new Map((games ?? []).map((game) => [candidateRootKey(game.rootPath), game]));
  return Array.from(merged.entries(), ([key, candidate]) => {
    const game = managed.get(key);
    if (!game) return candidate;
    return {
      ...candidate,
      name: game.name,
      registeredGameId: game.id,
      suggestedAdapterSlug: game.adapterSlug,
      confidence: game.confidence,
      status: game.adapterSlug ? "high_confidence" : "unidentified",
    };
  });
}

// The scan's warning on a folder the program cannot manage: such a candidate is shown, not added.
export const ROOT_UNMANAGEABLE_KEY = "scan.root_unmanageable";

export function isUnmanageable(candidate: Pick<GameCandidate, "warningDetails">): boolean {
  return candidate.warningDetails?.some((d) => d.key === ROOT_UNMANAGEABLE_KEY) ?? false;
}

// Each warning that has a detail with the same message is shown as that detail's localised text.
export function candidateWarnings(candidate: Pick<GameCandidate, "warnings" | "warningDetails">): string[] {
  return candidate.warnings.map((warning) => {
    const detail = candidate.warningDetails?.find((d) => d.message === warning);
    return detail ? errorText(detail) : warning;
  });
}
