// The composer's attachments while they are read, and the preview of a ready one.
import { FileText, RotateCw, X } from "lucide-react";
import { useState } from "react";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { Spinner, withKoreanWords, Value } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import type { Attachment, AttachmentDraft } from "../attachments";

// Only an inline picture of an accepted type is drawn; anything else an attachment names as its
// picture (an outside address, another scheme) is never loaded.
const INLINE_IMAGE = /^data:image\/(png|jpeg|webp|gif);base64,/i;

export function drawableImage(attachment: Attachment): string | null {
  return attachment.kind === "image" && INLINE_IMAGE.test(attachment.dataUrl) ? attachment.dataUrl : null;
}

export function AttachmentPreview({ attachment, onClose }: { attachment: Attachment; onClose: () => void }) {
  return (
    <ModalFrame title={translate("预览 {name}", { name: attachment.name })} onClose={onClose}>
      {attachment.kind === "image" ? (
        drawableImage(attachment) ? (
          <img className="attachment-preview-image" src={drawableImage(attachment)!} alt={attachment.name} />
        ) : (
          <p>
            <Value text={attachment.name} />
          </p>
        )
      ) : (
        <section aria-label={translate("MarkItDown 转换结果")}>
          <h3 className="card-title">{translate("MarkItDown 转换结果")}</h3>
          <pre className="mono attachment-preview-text">{attachment.markdown}</pre>
        </section>
      )}
    </ModalFrame>
  );
}

// A ready attachment as a small button that opens its preview.
export function AttachmentThumb({ attachment, onOpen }: { attachment: Attachment; onOpen: () => void }) {
  return (
    <button type="button" className="attachment-thumb" aria-label={translate("预览 {name}", { name: attachment.name })} onClick={onOpen}>
      {drawableImage(attachment) ? (
        <img src={drawableImage(attachment)!} alt="" className="attachment-thumb-image" />
      ) : (
        <FileText aria-hidden className="attachment-thumb-icon" />
      )}
      <span className="attachment-name value-text">{withKoreanWords(attachment.name)}</span>
      {attachment.kind === "document" ? <span className="badge badge-neutral">Markdown</span> : null}
    </button>
  );
}

export function AttachmentChips({
  drafts,
  disabled,
  onRetry,
  onRemove,
}: {
  drafts: readonly AttachmentDraft[];
  disabled?: boolean;
  onRetry: (id: string) => void;
  onRemove: (id: string) => void;
}) {
  const [preview, setPreview] = useState<Attachment | null>(null);
  if (drafts.length === 0) return null;
  return (
    <>
      <ul className="attachment-chips" aria-label={translate("待发送附件")}>
        {drafts.map((draft) => {
          const name = draft.attachment?.name ?? draft.file?.name ?? "";
          return (
            <li key={draft.id} className={`attachment-chip is-${draft.state}`} data-state={draft.state}>
              {draft.state === "processing" ? (
                <span role="status" className="attachment-progress">
                  <Spinner />
                  <span className="attachment-name value-text">{withKoreanWords(name)}</span>
                  <span>{draft.kind === "image" ? translate("正在读取图片…") : translate("MarkItDown 正在转换…")}</span>
                </span>
              ) : draft.state === "ready" && draft.attachment ? (
                <AttachmentThumb attachment={draft.attachment} onOpen={() => setPreview(draft.attachment!)} />
              ) : (
                <span className="attachment-failure">
                  <span className="attachment-name value-text">{withKoreanWords(name)}</span>
                  <span className="attachment-error">{draft.error}</span>
                </span>
              )}
              {draft.state === "error" && !draft.needsConsent ? (
                <button
                  type="button"
                  className="icon-button"
                  aria-label={translate("重试 {name}", { name })}
                  disabled={disabled}
                  onClick={() => onRetry(draft.id)}
                >
                  <RotateCw aria-hidden />
                </button>
              ) : null}
              <button
                type="button"
                className="icon-button"
                aria-label={translate("移除 {name}", { name })}
                title={translate("移除附件")}
                onClick={() => onRemove(draft.id)}
              >
                <X aria-hidden />
              </button>
            </li>
          );
        })}
      </ul>
      {preview ? <AttachmentPreview attachment={preview} onClose={() => setPreview(null)} /> : null}
    </>
  );
}
