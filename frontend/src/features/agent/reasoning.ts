// Reasoning effort levels in their fixed order with their labels; the composer and the model
// settings both show them.
import { translate } from "../../shared/i18n/translate";

export const reasoningEffortLevels = ["none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"] as const;
export type ReasoningEffort = (typeof reasoningEffortLevels)[number];

export const reasoningEffortLabels: Readonly<Record<ReasoningEffort, string>> = {
  none: "关闭",
  minimal: "极低",
  low: "低",
  medium: "中",
  high: "高",
  xhigh: "极高",
  max: "最高",
  ultra: "超高",
};

export function isReasoningEffort(value: unknown): value is ReasoningEffort {
  return typeof value === "string" && (reasoningEffortLevels as readonly string[]).includes(value);
}

// The short label of a level ("高").
export function reasoningEffortShortLabel(level: ReasoningEffort): string {
  return translate(reasoningEffortLabels[level]);
}

// The full label: the label with the level word in full-width parentheses ("高（high）").
export function reasoningEffortLabel(level: ReasoningEffort): string {
  return `${reasoningEffortShortLabel(level)}（${level}）`;
}

// A model's levels that the page knows, in the fixed order.
export function knownLevels(levels: unknown): ReasoningEffort[] {
  if (!Array.isArray(levels)) return [];
  return reasoningEffortLevels.filter((level) => levels.includes(level));
}
