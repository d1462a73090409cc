// The small widgets every page draws its frame with.
import { AlertTriangle, Loader2 } from "lucide-react";
import { Children, Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../i18n/errorText";
import { type TextArgs, translate } from "../i18n/translate";
import { type HiddenKind, markHidden } from "./ValueText";

export function PageContainer({ children }: { children: ReactNode }) {
  return <div className="page-container motion-page-in">{children}</div>;
}

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: string; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div>
        <h1 className="page-title value-text">
          <Value text={title} />
        </h1>
        {subtitle ? <p className="page-subtitle">{subtitle}</p> : null}
      </div>
      {actions ? <div className="page-actions">{actions}</div> : null}
    </header>
  );
}

const TOOLTIP_DELAY_MS = 300;

// An icon button whose tooltip text is also its accessible name.
export function IconButton({
  label,
  icon,
  onClick,
  disabled,
  className,
  pressed,
}: {
  label: string;
  icon: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  className?: string;
  pressed?: boolean;
}) {
  const [tip, setTip] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  const show = () => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setTip(true), TOOLTIP_DELAY_MS);
  };
  const hide = () => {
    window.clearTimeout(timer.current);
    setTip(false);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return (
    <span className="tooltip-anchor" onPointerEnter={show} onPointerLeave={hide} onFocus={show} onBlur={hide}>
      <button type="button" className={`icon-button ${className ?? ""}`} aria-label={label} aria-pressed={pressed} onClick={onClick} disabled={disabled}>
        {icon}
      </button>
      {tip ? (
        <span role="tooltip" className="tooltip">
          {label}
        </span>
      ) : null}
    </span>
  );
}

export function EmptyState({ icon, title, description, action }: { icon: ReactNode; title: string; description?: string; action?: ReactNode }) {
  return (
    <div className="empty-state">
      <div className="empty-state-icon">{icon}</div>
      <p className="empty-state-title">{title}</p>
      {description ? <p className="empty-state-description">{description}</p> : null}
      {action}
    </div>
  );
}

// Nothing without an error; else a destructive alert with the error's text in the current language.
export function ErrorPanel({ error }: { error: unknown }) {
  if (error === null || error === undefined || error === false || error === "") return null;
  return (
    <div role="alert" className="error-panel">
      <AlertTriangle aria-hidden className="error-panel-icon" />
      <span>{withKoreanWords(errorText(error), "layout")}</span>
    </div>
  );
}

export type Tone = "success" | "warning" | "error" | "danger" | "neutral";

export function ToneBadge({ tone, children }: { tone: Tone | string; children: ReactNode }) {
  const style = tone === "error" || tone === "danger" ? "danger" : tone === "success" || tone === "warning" ? tone : "neutral";
  return <span className={`badge badge-${style}`}>{children}</span>;
}

// A value the page did not write (a name, a path, a title, a label), isolated from the text around
// it: a right-to-left name takes its own direction and never reorders its row or its sentence. Its
// hidden characters are shown as marked stand-ins (see ValueText.tsx) and its Korean words kept
// whole.
export function Value({ text, className, title }: { text: string; className?: string; title?: string }) {
  return (
    <bdi className={className} title={title}>
      {withKoreanWords(text)}
    </bdi>
  );
}

// A sentence of the page's own in the language in force with values in it (those of `args` named in
// `values`), each shown as a Value is.
export function valueSentence(source: string, args: Record<string, unknown>, values: readonly string[]): ReactNode {
  const tokens: Record<string, string> = {};
  values.forEach((name, index) => (tokens[name] = `\ue000${index}\ue001`));
  const text = translate(source, { ...(args as TextArgs), ...tokens });
  return text
    .split(/\ue000(\d+)\ue001/u)
    .map((part, index) => (index % 2 === 1 ? <Value key={`v${index}`} text={String(args[values[Number(part)]] ?? "")} /> : part));
}

// A text with each run of Korean marked as Korean, and every character that could hide or fake a
// part of it shown as a marked stand-in. Korean spaces its words and would otherwise break between
// any two syllables, so the stylesheet keeps a marked run's words whole; other scripts keep their own
// breaks (the same rule on them would join Thai words, or a Chinese name to the Latin word after it).
export function withKoreanWords(text: string, kind: HiddenKind = "value"): ReactNode {
  return markHidden(text, koreanWords, kind);
}

function koreanWords(text: string): ReactNode {
  if (!HANGUL.test(text)) return text;
  return text.split(HANGUL_RUNS).map((part, index) =>
    index % 2 === 1 ? (
      <span key={`ko${index}`} lang="ko">
        {part}
      </span>
    ) : (
      part
    ),
  );
}

const HANGUL = /\p{Script=Hangul}/u;
const HANGUL_RUNS = /(\p{Script=Hangul}+(?:[\s\p{P}]+\p{Script=Hangul}+)*)/u;

// A path, URL or identifier in the monospace face, isolated as a Value is and wrapped as
// withPathBreaks says.
export function MonoText({ children, className }: { children: ReactNode; className?: string }) {
  return <bdi className={`mono ${className ?? ""}`}>{Children.map(children, (child) => (typeof child === "string" ? withPathBreaks(child) : child))}</bdi>;
}

// The text with a break opportunity after each path separator, so that a long path, in a line of
// its own or inside a longer text, wraps between its folders, and inside a name only where that
// name alone is longer than a line; its hidden characters marked as withKoreanWords marks them.
// Copied, it is the same text.
export function withPathBreaks(text: string, kind: HiddenKind = "value"): ReactNode[] {
  return text.split(/(?<=[\\/])/).flatMap((part, index): ReactNode[] => {
    const piece = withKoreanWords(part, kind);
    return index === 0 ? [piece] : [<wbr key={index} />, <Fragment key={`p${index}`}>{piece}</Fragment>];
  });
}

export function Spinner({ className }: { className?: string }) {
  return <Loader2 aria-hidden className={`spinner ${className ?? ""}`} />;
}

export function LoadingStatus({ text }: { text: string }) {
  return (
    <div role="status" className="loading-status">
      <Spinner />
      <span>{text}</span>
    </div>
  );
}

// True from the first render at which `value` differs from its first value.
export function useChangedSinceMount<T>(value: T): boolean {
  const first = useRef(value);
  const [changed, setChanged] = useState(false);
  const differs = !Object.is(first.current, value);
  if (differs && !changed) setChanged(true);
  return changed || differs;
}
