import { Check } from "lucide-react";
import { ToneBadge, type Tone } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import type { GameCandidate } from "../../shared/records/games";

const HIGH_CONFIDENCE = 0.8;
const MAX_PARTIAL_PERCENT = 99;

export interface MatchBadgeText {
  text: string;
  tone: Tone;
  check?: boolean;
}

export function matchBadge(candidate: GameCandidate, loading: boolean, cloudMatched: boolean): MatchBadgeText {
  if (candidate.registeredGameId) {
    return candidate.suggestedAdapterSlug
      ? { text: translate("已适配"), tone: "success", check: true }
      : { text: translate("未关联适配包"), tone: "neutral" };
  }
  if (loading) return { text: translate("正在匹配…"), tone: "neutral" };
  if (cloudMatched) return { text: translate("云端已匹配"), tone: "success" };
  if (!candidate.suggestedAdapterSlug) {
    return candidate.status === "candidate" && candidate.confidence >= HIGH_CONFIDENCE
      ? { text: translate("待确认"), tone: "warning" }
      : { text: translate("未匹配"), tone: "neutral" };
  }
  if (candidate.confidence === 1) {
    return candidate.status === "high_confidence"
      ? { text: translate("已适配"), tone: "success", check: true }
      : { text: translate("待确认"), tone: "warning" };
  }
  // A partial match never reads as a full one.
  const percent = Math.min(Math.round(candidate.confidence * 100), MAX_PARTIAL_PERCENT);
  return { text: translate("{value1}% 匹配", { value1: percent }), tone: "warning" };
}

export function GameMatchBadge({
  candidate,
  loading,
  cloudMatched,
  variant = "badge",
}: {
  candidate: GameCandidate;
  loading: boolean;
  cloudMatched: boolean;
  variant?: "badge" | "text";
}) {
  const badge = matchBadge(candidate, loading, cloudMatched);
  if (variant === "text") return <span className="match-text">{badge.text}</span>;
  return (
    <ToneBadge tone={badge.tone}>
      {badge.check ? <Check aria-hidden className="badge-icon" /> : null}
      {badge.text}
    </ToneBadge>
  );
}
