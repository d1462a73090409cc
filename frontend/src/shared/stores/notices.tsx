// The notices area: one toast at a time under the fixed identity "app-notice", so a burst of
// notices leaves one on screen. Each notice has a tone whose icon it shows: success, information,
// warning, error, or loading with a spinning icon.
import { CircleCheck, CircleX, Info, LoaderCircle, TriangleAlert, type LucideIcon } from "lucide-react";
import { useSyncExternalStore } from "react";
import { translate } from "../i18n/translate";
import { plainValue } from "../lib/hiddenCharacters";
import { useCurrentLocale } from "../lib/localeSync";

const NOTICE_MS = 6000;

export type NoticeTone = "success" | "info" | "warning" | "error" | "loading";

const TONE_ICONS: Record<NoticeTone, LucideIcon> = {
  success: CircleCheck,
  info: Info,
  warning: TriangleAlert,
  error: CircleX,
  loading: LoaderCircle,
};

// A notice's text, or how to word it: a wording is worded each time the notice renders, so that a
// notice on screen follows a switch of language.
export type Wording = string | (() => string);

export function wordingText(wording: Wording): string {
  return typeof wording === "function" ? wording() : wording;
}

interface Notice {
  id: "app-notice";
  text: Wording;
  tone: NoticeTone;
  serial: number;
}

let notice: Notice | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;
let serial = 0;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

export function notify(text: Wording, tone: NoticeTone = "info") {
  clearTimeout(timer);
  notice = { id: "app-notice", text, tone, serial: ++serial };
  emit();
  timer = setTimeout(() => {
    notice = null;
    emit();
  }, NOTICE_MS);
}

export function clearNoticesForTests() {
  clearTimeout(timer);
  notice = null;
}

export function NoticesArea() {
  // A notice on screen is worded anew when the language changes.
  useCurrentLocale();
  const current = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => notice,
  );
  const Icon = current ? TONE_ICONS[current.tone] : null;
  return (
    <section className="notices" aria-label={translate("通知")}>
      {current && Icon ? (
        <div
          key={current.serial}
          role="status"
          className={`notice notice-${current.tone} motion-pop-in`}
          data-notice-id={current.id}
          data-tone={current.tone}
        >
          <Icon aria-hidden className={current.tone === "loading" ? "notice-icon spinner" : "notice-icon"} />
          <span>{plainValue(wordingText(current.text))}</span>
        </div>
      ) : null}
    </section>
  );
}
