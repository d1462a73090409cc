import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { translate } from "../i18n/translate";

// A dialog over the page. Its close control and Escape call onClose; a press outside it does not
// close it, so a half-made decision is never lost to a stray click. It is drawn over the whole
// window from the document's body: a page's entrance animation would otherwise hold it inside the
// page's own box.
//
// A dialog whose action may not be left half done passes `busy` while it runs: the close control
// is then shown unavailable, with what runs as its reason (read by a screen reader and shown as its
// tooltip), and an Escape pressed meanwhile closes the dialog once the action ends. Should the
// action fail, the dialog stays open so its error is read. A dialog whose action may finish
// unattended passes nothing and lets its action report the outcome as a notice once it is closed
// (see useStillOpen).
export function ModalFrame({
  title,
  description,
  onClose,
  children,
  footer,
  busy = null,
  failed = false,
}: {
  title: string;
  description?: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  // What the dialog's running action does, in the page's language ("正在保存…"); null when idle.
  busy?: string | null;
  // Whether the action that ran last failed.
  failed?: boolean;
}) {
  const titleId = useId();
  const descriptionId = useId();
  const reasonId = useId();
  const blocked = busy !== null;
  const state = useRef({ blocked, onClose, closeAsked: false });
  state.current.blocked = blocked;
  state.current.onClose = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      if (state.current.blocked) state.current.closeAsked = true;
      else state.current.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  // The close asked while the action ran, taken once it has ended well.
  useEffect(() => {
    if (blocked || !state.current.closeAsked) return;
    state.current.closeAsked = false;
    if (!failed) onClose();
  }, [blocked, failed, onClose]);
  return createPortal(
    <div className="modal-overlay">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        aria-busy={blocked || undefined}
        className="modal-frame motion-pop-in"
      >
        <header className="modal-header">
          <h2 id={titleId} className="modal-title">
            {title}
          </h2>
          {description ? (
            <p id={descriptionId} className="modal-description">
              {description}
            </p>
          ) : (
            <p id={descriptionId} className="sr-only">
              {title}
            </p>
          )}
          <button
            type="button"
            className="icon-button modal-close"
            aria-label={translate("关闭")}
            aria-describedby={blocked ? reasonId : undefined}
            title={busy ?? undefined}
            disabled={blocked}
            onClick={onClose}
          >
            <X aria-hidden />
          </button>
          <span id={reasonId} role="status" className="sr-only">
            {busy ?? ""}
          </span>
        </header>
        <div className="modal-body">{children}</div>
        {footer ? <footer className="modal-footer">{footer}</footer> : null}
      </div>
    </div>,
    document.body,
  );
}

// Whether the dialog that calls it is still on screen: an action that goes on after its dialog was
// closed reports its outcome as a notice instead of in the dialog.
export function useStillOpen(): { readonly current: boolean } {
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  return open;
}
