// The per-turn choices of model and reasoning effort: they live as long as the page, start from
// the stored composer preferences, and count only while the settings still offer them.
import { useEffect, useRef, useState } from "react";
import type { ComposerPreferences } from "./composerPreferences";
import { isReasoningEffort, knownLevels, type ReasoningEffort } from "./reasoning";
import { translate } from "../../shared/i18n/translate";
import { modelName, type AgentSettings, type ModelEntry } from "./api";

export interface TurnChoices {
  models: ModelEntry[];
  effectiveModel: ModelEntry | undefined;
  effectiveModelId: string | null;
  // The model to send: the choice when it differs from the default, else null.
  modelToSend: string | null;
  levels: ReasoningEffort[];
  reasoning: ReasoningEffort | null;
  chooseModel: (id: string) => void;
  chooseReasoning: (level: ReasoningEffort | null) => void;
}

export function useTurnChoices(settings: AgentSettings | undefined, preferences: ComposerPreferences | undefined): TurnChoices {
  const [modelChoice, setModelChoice] = useState<string | null>(null);
  const [reasoningChoice, setReasoningChoice] = useState<{ model: string | null; level: ReasoningEffort } | null>(null);
  const touched = useRef({ model: false, reasoning: false, seeded: false });

  const models = Array.isArray(settings?.models) ? settings!.models! : [];
  // A blank default counts as none: the settings hold "" until a model is chosen.
  const defaultId = settings?.model?.trim() ? settings.model : null;

  useEffect(() => {
    if (touched.current.seeded || !preferences || !settings) return;
    touched.current.seeded = true;
    const preferred = preferences.model ?? null;
    if (!touched.current.model && preferred && preferred !== defaultId) setModelChoice(preferred);
    if (!touched.current.reasoning && isReasoningEffort(preferences.reasoning_effort)) {
      setReasoningChoice({ model: preferred ?? defaultId, level: preferences.reasoning_effort });
    }
  }, [preferences, settings, defaultId]);

  const chosen = modelChoice ? models.find((m) => m.id === modelChoice) : undefined;
  const effectiveModel = chosen ?? models.find((m) => m.id === defaultId);
  const effectiveModelId = chosen ? chosen.id : defaultId;
  const levels = knownLevels(effectiveModel?.reasoning_levels);
  const reasoning = reasoningChoice && reasoningChoice.model === effectiveModelId && levels.includes(reasoningChoice.level) ? reasoningChoice.level : null;

  return {
    models,
    effectiveModel,
    effectiveModelId,
    modelToSend: chosen && chosen.id !== defaultId ? chosen.id : null,
    levels,
    reasoning,
    chooseModel: (id) => {
      touched.current.model = true;
      touched.current.reasoning = true;
      setModelChoice(id === defaultId ? null : id);
      setReasoningChoice(null);
    },
    chooseReasoning: (level) => {
      touched.current.reasoning = true;
      setReasoningChoice(level === null ? null : { model: effectiveModelId, level });
    },
  };
}

// What the composer and the header show for the model of the next turn: its display name, else
// its id, else the note that no model is configured.
export function effectiveModelLabel(choices: Pick<TurnChoices, "effectiveModel" | "effectiveModelId">): string {
  return modelName(choices.effectiveModel) ?? choices.effectiveModelId ?? translate("未配置模型");
}
