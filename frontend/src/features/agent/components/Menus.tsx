// The composer's per-turn menus: permission mode, model and reasoning effort.
import { Brain, Check, ChevronDown, ShieldAlert, ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { PERMISSION_CHOICES, permissionLabel, type KnownPermissionMode } from "../permission";
import { reasoningEffortLabel, reasoningEffortShortLabel, type ReasoningEffort } from "../reasoning";
import { translate } from "../../../shared/i18n/translate";
import { plainValue } from "../../../shared/components/ValueText";
import { Value } from "../../../shared/components/widgets";
import { modelName } from "../api";
import { effectiveModelLabel, type TurnChoices } from "../choices";

// A button with a popover below it; Escape or a press outside closes it.
function Popover({
  label,
  title,
  content,
  disabled,
  children,
  className,
  open,
  setOpen,
}: {
  label: string;
  title?: string;
  content: ReactNode;
  disabled?: boolean;
  children: ReactNode;
  className?: string;
  open: boolean;
  setOpen: (open: boolean) => void;
}) {
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, setOpen]);
  return (
    <div className={`composer-popover ${className ?? ""}`} ref={root}>
      <button
        type="button"
        className="button button-ghost composer-choice"
        aria-label={label}
        title={title ?? label}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen(!open)}
      >
        {children}
        <ChevronDown aria-hidden className="composer-choice-chevron" />
      </button>
      {open ? <div className="composer-popover-panel motion-pop-in">{content}</div> : null}
    </div>
  );
}

export function PermissionMenu({
  shown,
  chosen,
  warning,
  disabled,
  onChoose,
}: {
  shown: string;
  chosen: KnownPermissionMode | "" | undefined;
  warning: boolean;
  disabled?: boolean;
  onChoose: (mode: KnownPermissionMode | "") => void;
}) {
  const [open, setOpen] = useState(false);
  const content = (
    <div role="menu" aria-label={translate("本轮权限策略")}>
      {PERMISSION_CHOICES.map((mode) => (
        <button
          key={mode || "conversation"}
          type="button"
          role="menuitemradio"
          aria-checked={chosen === mode}
          className="menu-item"
          onClick={() => {
            onChoose(mode);
            setOpen(false);
          }}
        >
          {chosen === mode ? <Check aria-hidden /> : <span className="menu-check-space" />}
          {permissionLabel(mode)}
        </button>
      ))}
    </div>
  );
  return (
    <Popover label={translate("本轮权限策略")} title={shown} content={content} disabled={disabled} open={open} setOpen={setOpen}>
      {warning ? <ShieldAlert aria-hidden className="tone-warning" /> : <ShieldCheck aria-hidden />}
      <span>{shown}</span>
    </Popover>
  );
}

function ModelList({ choices, onDone }: { choices: TurnChoices; onDone: () => void }) {
  return (
    <div role="menu" aria-label={translate("本轮模型")}>
      {choices.models.map((model) => {
        const checked = model.id === choices.effectiveModelId;
        return (
          <button
            key={model.id}
            type="button"
            role="menuitemradio"
            aria-checked={checked}
            className="menu-item"
            onClick={() => {
              choices.chooseModel(model.id);
              onDone();
            }}
          >
            {checked ? <Check aria-hidden /> : <span className="menu-check-space" />}
            {modelName(model)}
          </button>
        );
      })}
    </div>
  );
}

export function ModelMenu({ choices, disabled }: { choices: TurnChoices; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const shown = effectiveModelLabel(choices);
  return (
    <Popover
      label={translate("本轮模型")}
      title={plainValue(shown)}
      content={<ModelList choices={choices} onDone={() => setOpen(false)} />}
      disabled={disabled || choices.models.length === 0}
      open={open}
      setOpen={setOpen}
    >
      <Value text={shown} />
    </Popover>
  );
}

function levelText(level: ReasoningEffort | null): string {
  return level === null ? translate("服务默认") : reasoningEffortLabel(level);
}

export function ReasoningControl({ choices, disabled }: { choices: TurnChoices; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const [models, setModels] = useState(false);
  const { levels, reasoning } = choices;
  if (levels.length === 0) return null;
  const accessibleLevel = levelText(reasoning);
  const short = reasoning === null ? translate("服务默认") : reasoning === "ultra" ? "Ultra" : reasoningEffortShortLabel(reasoning);
  const position = reasoning === null ? 0 : levels.indexOf(reasoning) + 1;
  const ultra = reasoning === "ultra";
  const content = (
    <div className="reasoning-panel" aria-label={translate("本轮思考等级")} role="group">
      <p className={ultra ? "reasoning-heading is-ultra" : "reasoning-heading"}>{translate("推理强度 · {accessibleLevel}", { accessibleLevel })}</p>
      <button type="button" className="button button-outline" onClick={() => setModels(!models)}>
        {effectiveModelLabel(choices)}
      </button>
      {models ? (
        <ModelList
          choices={choices}
          onDone={() => {
            setModels(false);
            setOpen(false);
          }}
        />
      ) : null}
      <input
        type="range"
        min={0}
        max={levels.length}
        step={1}
        value={position}
        aria-label={translate("推理强度")}
        aria-valuetext={accessibleLevel}
        onChange={(event) => {
          const index = Number(event.target.value);
          choices.chooseReasoning(index === 0 ? null : levels[index - 1]);
        }}
      />
      {ultra ? null : (
        <ol className="reasoning-ticks" aria-hidden>
          <li>{translate("服务默认")}</li>
          {levels.map((level) => (
            <li key={level}>{reasoningEffortShortLabel(level)}</li>
          ))}
        </ol>
      )}
    </div>
  );
  return (
    <Popover
      label={translate("推理强度 · {accessibleLevel}", { accessibleLevel })}
      title={translate("本轮思考等级")}
      content={content}
      disabled={disabled}
      open={open}
      setOpen={setOpen}
      className={ultra ? "is-ultra" : undefined}
    >
      <Brain aria-hidden />
      <span>{short}</span>
    </Popover>
  );
}
