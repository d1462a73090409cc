// The pieces of a scan's results that the library's scan dialog and the onboarding scan step
// share: the warnings of a page, the candidates with the games added meanwhile, and the list of
// candidates with their match, warnings and add buttons.
import type { ReactNode } from "react";
import { MonoText, Spinner } from "../../shared/components/widgets";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { displayPath } from "../../shared/lib/paths";
import { candidateWarnings, isUnmanageable, mergeGameCandidates } from "./candidates";
import type { CloudAdapterMatcher, CloudMatch } from "./cloudMatch";
import { GameMatchBadge } from "./GameMatchBadge";
import type { GameCandidate, GameRecord, ScanWarning } from "../../shared/records/games";

export function ScanWarnings({ warnings }: { warnings: ScanWarning[] }) {
  if (warnings.length === 0) return null;
  return (
    <details>
      <summary>{translate("扫描警告（{length}）", { length: warnings.length })}</summary>
      <ul>
        {warnings.map((warning, index) => (
          <li key={index}>
            <MonoText>{displayPath(warning.path)}</MonoText>
            {"："}
            {errorText(warning)}
          </li>
        ))}
      </ul>
    </details>
  );
}

// The page's candidates merged with the library, each one added here shown as the game it became.
export function candidatesWithAdded(candidates: GameCandidate[], games: GameRecord[] | undefined, added: Record<string, GameRecord>): GameCandidate[] {
  return mergeGameCandidates(candidates, games).map((candidate) => {
    const game = added[candidate.rootPath];
    return game ? { ...candidate, name: game.name, registeredGameId: game.id, suggestedAdapterSlug: game.adapterSlug } : candidate;
  });
}

export function ScanCandidateList({
  candidates,
  matcher,
  adding,
  addDisabled,
  identifyDisabled = false,
  failures,
  detail,
  onAdd,
  onIdentify,
}: {
  candidates: GameCandidate[];
  matcher: CloudAdapterMatcher;
  // The root path being added, if any.
  adding: string | null;
  addDisabled: boolean;
  identifyDisabled?: boolean;
  // Root paths whose add failed; a non-empty text is shown with the candidate.
  failures: Record<string, string>;
  // A further line under the path.
  detail?: (candidate: GameCandidate, match: CloudMatch | null) => ReactNode;
  onAdd: (candidate: GameCandidate, localOnly: boolean) => void;
  // Offers online recognition for a folder that nothing matched.
  onIdentify?: (candidate: GameCandidate) => void;
}) {
  return (
    <ul className="candidate-list" aria-label={translate("候选游戏")}>
      {candidates.map((candidate) => {
        const match = matcher.match(candidate);
        const waiting = matcher.waiting(candidate);
        const managed = !!candidate.registeredGameId;
        const failure = failures[candidate.rootPath];
        const unmanageable = isUnmanageable(candidate);
        const offerLocal = !managed && !unmanageable && (waiting || matcher.unavailable || failure !== undefined);
        return (
          <li key={candidate.rootPath} className="candidate">
            <div className="candidate-main">
              <span className="candidate-name">{match?.gameName ?? candidate.name}</span>
              <MonoText className="candidate-path">{displayPath(candidate.rootPath)}</MonoText>
              {detail?.(candidate, match)}
              {match ? (
                <span className="field-help">
                  {match.pluginName}
                  {" · "}
                  {match.reusable ? translate("将校验并复用已安装适配包") : translate("适配包将随添加安装")}
                </span>
              ) : null}
              {candidateWarnings(candidate).map((warning, index) => (
                <span key={index} className="field-help warning-text">
                  {warning}
                </span>
              ))}
              {failure ? (
                <span role="alert" className="field-error">
                  {translate("添加失败：{error}", { error: failure })}
                </span>
              ) : null}
            </div>
            <div className="candidate-actions">
              <GameMatchBadge candidate={candidate} loading={waiting} cloudMatched={!!match} />
              {onIdentify && !match && !waiting && !candidate.suggestedAdapterSlug && !managed ? (
                <button type="button" className="button button-ghost" disabled={identifyDisabled} onClick={() => onIdentify(candidate)}>
                  {translate("联网识别")}
                </button>
              ) : null}
              <button
                type="button"
                className="button button-primary"
                disabled={managed || waiting || addDisabled || unmanageable}
                onClick={() => onAdd(candidate, false)}
              >
                {adding === candidate.rootPath ? <Spinner /> : null}
                {managed ? translate("管理中") : waiting ? translate("正在匹配…") : translate("添加")}
              </button>
              {offerLocal ? (
                <button type="button" className="button button-outline" disabled={addDisabled} onClick={() => onAdd(candidate, true)}>
                  {translate("仅添加本地")}
                </button>
              ) : null}
            </div>
          </li>
        );
      })}
    </ul>
  );
}
