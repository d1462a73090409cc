// The validation report of a draft, and the install preview of a valid one.
import { ModalFrame } from "../../shared/components/ModalFrame";
import type { FilePlan } from "../../shared/records/plans";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, ToneBadge } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { shellStore } from "../../shared/stores/shellStore";
import { useState } from "react";
import type { PluginDraft, ValidationReport } from "./api";

export function ValidationDialog({
  draft,
  writable,
  onClose,
  onInstalled,
}: {
  draft: PluginDraft;
  writable: boolean;
  onClose: () => void;
  onInstalled: () => void;
}) {
  // Read afresh whenever the dialog opens: the draft or its transaction may have moved on.
  const report = useCommandQuery<ValidationReport>(["plugin-validation", draft.id], "validate_plugin", { draftId: draft.id }, true, {
    staleTime: 0,
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const data = report.data;
  const adapter = data?.package?.adapter;

  const install = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const preview = await invokeCommand<{ plan: FilePlan }>("install_plugin", { draftId: draft.id });
      onClose();
      shellStore.reviewPlan(preview.plan, onInstalled);
    } catch (failure) {
      setError(failure);
      setBusy(false);
    }
  };

  return (
    <ModalFrame
      title={translate("验证：{slug}", { slug: draft.slug })}
      onClose={onClose}
      busy={busy ? translate("正在准备预览…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy} onClick={onClose}>
            {translate("关闭")}
          </button>
          <button type="button" className="button button-primary" disabled={!data?.valid || !writable || busy} onClick={() => void install()}>
            {busy ? <Spinner /> : null}
            {translate("安装预览")}
          </button>
        </>
      }
    >
      {report.isPending ? <LoadingStatus text={translate("正在验证草稿…")} /> : null}
      <ErrorPanel error={report.error} />
      {data ? (
        <>
          <ToneBadge tone={data.valid ? "success" : "error"}>{data.valid ? translate("验证通过") : translate("验证未通过")}</ToneBadge>
          <dl className="facts">
            <dt>{translate("草稿事务")}</dt>
            <dd>
              <MonoText>{data.transactionStatus}</MonoText>
            </dd>
            {adapter ? (
              <>
                <dt>{translate("名称")}</dt>
                <dd>{adapter.name}</dd>
                <dt>{translate("版本")}</dt>
                <dd>{adapter.version}</dd>
                <dt>{translate("平台")}</dt>
                <dd>{adapter.platforms.join(", ")}</dd>
                <dt>{translate("工具")}</dt>
                <dd>{(adapter.mcpServers ?? []).map((s) => s.name).join(", ") || "—"}</dd>
                <dt>{translate("Mod 类型")}</dt>
                <dd>{(adapter.modTypes ?? []).map((t) => `${t.name} (${t.id})`).join(", ") || "—"}</dd>
              </>
            ) : null}
            {data.hashes ? (
              <>
                <dt>Adapter SHA-256</dt>
                <dd>
                  <MonoText>{data.hashes.adapterSha256}</MonoText>
                </dd>
                <dt>Skill SHA-256</dt>
                <dd>
                  <MonoText>{data.hashes.skillSha256}</MonoText>
                </dd>
              </>
            ) : null}
          </dl>
          {data.issues.length > 0 ? (
            <ul className="summary-list">
              {data.issues.map((issue, index) => (
                <li key={index} className="field-error">{`${issue.code}: ${issue.message}`}</li>
              ))}
            </ul>
          ) : null}
          {data.warnings.length > 0 ? (
            <ul className="summary-list">
              {data.warnings.map((warning, index) => (
                <li key={index} className="warning-text">
                  {warning}
                </li>
              ))}
            </ul>
          ) : null}
        </>
      ) : null}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
