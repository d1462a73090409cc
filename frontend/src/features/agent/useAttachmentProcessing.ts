// Converts the composer's drafts one at a time: the first draft still processing is read, and
// removing it, leaving the page or hiding the window stops its conversion.
import { useEffect, useRef } from "react";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { AttachmentAborted, AttachmentError, readAttachment, type AttachmentDraft } from "./attachments";

type SetDrafts = (update: (drafts: AttachmentDraft[]) => AttachmentDraft[]) => void;

export function useAttachmentProcessing(drafts: readonly AttachmentDraft[], setDrafts: SetDrafts) {
  const running = useRef<{ id: string; controller: AbortController } | null>(null);
  const next = drafts.find((d) => d.state === "processing" && d.file);

  // A removed draft stops its conversion.
  useEffect(() => {
    const current = running.current;
    if (current && !drafts.some((d) => d.id === current.id && d.state === "processing")) {
      current.controller.abort();
      running.current = null;
    }
  }, [drafts]);

  useEffect(() => {
    if (running.current || !next?.file) return;
    const controller = new AbortController();
    const job = { id: next.id, controller };
    running.current = job;
    const file = next.file;
    const update = (patch: Partial<AttachmentDraft>) =>
      setDrafts((list) => list.map((d) => (d.id === job.id && d.state === "processing" ? { ...d, ...patch } : d)));
    readAttachment(file, controller.signal).then(
      (attachment) => {
        if (running.current === job) running.current = null;
        if (controller.signal.aborted) return;
        update({ state: "ready", attachment, file: undefined, error: undefined, needsConsent: false });
      },
      (failure: unknown) => {
        if (running.current === job) running.current = null;
        if (failure instanceof AttachmentAborted || controller.signal.aborted) return;
        if (failure instanceof AttachmentError) update({ state: "error", error: failure.message, needsConsent: failure.needsConsent });
        else update({ state: "error", error: errorText(failure), needsConsent: false });
      },
    );
  }, [next?.id, next?.file, setDrafts]);

  // Leaving the page stops the running conversion; its draft says so and can be tried again.
  useEffect(() => {
    const stop = () => {
      const current = running.current;
      if (!current) return;
      current.controller.abort();
      running.current = null;
      setDrafts((list) =>
        list.map((d) => (d.id === current.id && d.state === "processing" ? { ...d, state: "error", error: translate("附件读取已中断，请重试。") } : d)),
      );
    };
    window.addEventListener("pagehide", stop);
    return () => {
      window.removeEventListener("pagehide", stop);
      // Unmounting (another view) stops the conversion; the draft stays to be read again later.
      running.current?.controller.abort();
      running.current = null;
    };
  }, [setDrafts]);
}
