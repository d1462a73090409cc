// The notices area: one toast at a time under the fixed identity "app-notice", so a burst of
// notices leaves one on screen.
import { Info } from "lucide-react";
import { useSyncExternalStore } from "react";
import { translate } from "../i18n/translate";

const NOTICE_MS = 6000;

interface Notice {
  id: "app-notice";
  text: string;
  serial: number;
}

let notice: Notice | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;
let serial = 0;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

export function notify(text: string) {
  clearTimeout(timer);
  notice = { id: "app-notice", text, serial: ++serial };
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
  const current = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => notice,
  );
  return (
    <section className="notices" aria-label={translate("通知")}>
      {current ? (
        <div key={current.serial} role="status" className="notice motion-pop-in" data-notice-id={current.id}>
          <Info aria-hidden className="notice-icon" />
          <span>{current.text}</span>
        </div>
      ) : null}
    </section>
  );
}
