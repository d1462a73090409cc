// A declarative adapter draft written from its two texts; the write is a plan the user reviews.
import { useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import type { FilePlan } from "../../shared/records/plans";
import { ErrorPanel, Spinner } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { shellStore } from "../../shared/stores/shellStore";

const MAX_SLUG_LENGTH = 100;

export function NewDraftDialog({ writable, onClose, onWritten }: { writable: boolean; onClose: () => void; onWritten: () => void }) {
  const [slug, setSlug] = useState("");
  const [adapterJson, setAdapterJson] = useState("");
  const [skillMarkdown, setSkillMarkdown] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const ready = slug.trim() !== "" && adapterJson.trim() !== "" && skillMarkdown.trim() !== "";

  const preview = async () => {
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    try {
      const written = await invokeCommand<{ plan: FilePlan }>("write_plugin_draft", { slug: slug.trim(), adapterJson, skillMarkdown });
      onClose();
      shellStore.reviewPlan(written.plan, onWritten);
    } catch (failure) {
      setError(failure);
      setBusy(false);
    }
  };

  return (
    <ModalFrame
      title={translate("声明式适配包草稿")}
      onClose={onClose}
      busy={busy ? translate("正在准备预览…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("取消")}
          </button>
          <button type="button" className="button button-primary" disabled={!writable || !ready || busy} onClick={() => void preview()}>
            {busy ? <Spinner /> : null}
            {translate("预览保存草稿")}
          </button>
        </>
      }
    >
      <div className="form-stack">
        <div className="field">
          <label htmlFor="draft-slug" className="field-label">
            Slug
          </label>
          <input id="draft-slug" className="input mono" maxLength={MAX_SLUG_LENGTH} value={slug} onChange={(e) => setSlug(e.target.value)} />
        </div>
        <div className="field">
          <label htmlFor="draft-adapter" className="field-label">
            adapter.json
          </label>
          <textarea id="draft-adapter" className="input mono draft-text" rows={10} value={adapterJson} onChange={(e) => setAdapterJson(e.target.value)} />
          <p className="field-help">
            {translate("插件提供的工具可写在")} <code>mcpServers</code> {translate("数组中。")}
          </p>
        </div>
        <div className="field">
          <label htmlFor="draft-skill" className="field-label">
            SKILL.md
          </label>
          <textarea id="draft-skill" className="input mono draft-text" rows={8} value={skillMarkdown} onChange={(e) => setSkillMarkdown(e.target.value)} />
        </div>
      </div>
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
