// Preparing a publication: the back end checks the account's plug-ins and writes the listing,
// then the record dialog takes over.
import { useEffect, useRef, useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, LoadingStatus } from "../../shared/components/widgets";
import { PLATFORM_NAME } from "./catalog";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import type { ManagerPublication } from "./publications";

export type PublicationSource = { slug: string } | { draftId: string; slug: string };

export function StartPublicationDialog({
  source,
  writable,
  onClose,
  onPrepared,
}: {
  source: PublicationSource;
  writable: boolean;
  onClose: () => void;
  onPrepared: (record: ManagerPublication) => void;
}) {
  const [error, setError] = useState<unknown>(null);
  const [attempt, setAttempt] = useState(0);
  const [running, setRunning] = useState(false);
  const started = useRef(-1);

  useEffect(() => {
    if (!writable || started.current === attempt) return;
    started.current = attempt;
    setRunning(true);
    setError(null);
    const args = "draftId" in source ? { draftId: source.draftId } : { slug: source.slug };
    invokeCommand<ManagerPublication>("prepare_auto_manager_publication", args)
      .then((record) => {
        if (!record?.preview?.listing) throw new Error(translate("未收到完整的插件发布预览，请重试。"));
        onPrepared(record);
      })
      .catch((failure: unknown) => setError(failure))
      .finally(() => setRunning(false));
  }, [attempt, writable, source, onPrepared]);

  return (
    <ModalFrame
      title={translate("发布插件")}
      description={`${PLATFORM_NAME} · ${source.slug}`}
      onClose={onClose}
      busy={running ? translate("正在核对当前账号的插件，并生成发布内容…") : null}
      failed={error !== null}
      footer={
        error ? (
          <button type="button" className="button button-primary" disabled={!writable} onClick={() => setAttempt(attempt + 1)}>
            {translate("重试")}
          </button>
        ) : undefined
      }
    >
      {running ? <LoadingStatus text={translate("正在核对当前账号的插件，并生成发布内容…")} /> : null}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
