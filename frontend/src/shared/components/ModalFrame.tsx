import { X } from "lucide-react";
import { useEffect, useId, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { translate } from "../i18n/translate";

// A dialog over the page. Its close control and Escape call onClose; a press outside it does not
// close it, so a half-made decision is never lost to a stray click. It is drawn over the whole
// window from the document's body: a page's entrance animation would otherwise hold it inside the
// page's own box.
export function ModalFrame({
  title,
  description,
  onClose,
  children,
  footer,
}: {
  title: string;
  description?: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
}) {
  const titleId = useId();
  const descriptionId = useId();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return createPortal(
    <div className="modal-overlay">
      <div role="dialog" aria-modal="true" aria-labelledby={titleId} aria-describedby={descriptionId} className="modal-frame motion-pop-in">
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
          <button type="button" className="icon-button modal-close" aria-label={translate("关闭")} onClick={onClose}>
            <X aria-hidden />
          </button>
        </header>
        <div className="modal-body">{children}</div>
        {footer ? <footer className="modal-footer">{footer}</footer> : null}
      </div>
    </div>,
    document.body,
  );
}
