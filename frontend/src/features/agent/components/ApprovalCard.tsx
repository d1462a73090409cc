// The one control through which the user approves or rejects a tool call. Every value that comes
// from the agent (titles, previews, names) is set as text.
import { ShieldCheck } from "lucide-react";
import { useRef, useState } from "react";
import { PlanPreview } from "../../../shared/components/PlanPreview";
import { adapterCoverUrl, PublicationContent, type PublicationListing } from "../../../shared/components/PublicationContent";
import type { FilePlan } from "../../../shared/records/plans";
import { ErrorPanel, Spinner, withPathBreaks } from "../../../shared/components/widgets";
import { errorText } from "../../../shared/i18n/errorText";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { notify } from "../../../shared/stores/notices";
import { displayApprovalPreview } from "../display";
import { isRecord, isText, payloadOf, type AgentEvent } from "../events";
import { replayConversation, useAgentEvents } from "../eventStore";

export interface PublicationPreview extends PublicationListing {
  label: string;
  version: string;
  coverPng: boolean;
}

// A manager plug-in publication as the publish tool previews it, or undefined when unreadable.
export function readPublicationPreview(title: unknown, preview: unknown): PublicationPreview | undefined {
  if (title !== "publish_plugin" || !isRecord(preview) || !isRecord(preview.preview)) return undefined;
  const inner = preview.preview;
  const listing = inner.listing;
  if (!isRecord(listing) || !isRecord(inner.target) || !isText(inner.version)) return undefined;
  if (!isText(listing.title) || !isText(listing.summary) || !isText(listing.description)) return undefined;
  if (!(listing.coverUrl === undefined || listing.coverUrl === null || isText(listing.coverUrl))) return undefined;
  if (!Array.isArray(listing.tags) || !listing.tags.every(isText)) return undefined;
  let label: string;
  if (inner.target.kind === "first") label = translate("首次发布");
  else if (inner.target.kind === "release" && typeof inner.target.pluginId === "number") {
    label = translate("更新插件 #{pluginId}", { pluginId: String(inner.target.pluginId) });
  } else return undefined;
  const version = isText(inner.remoteVersion) ? `${inner.remoteVersion} → ${inner.version}` : inner.version;
  const coverPng = listing.coverPng !== undefined && listing.coverPng !== null && listing.coverPng !== false;
  return {
    label,
    version,
    title: listing.title,
    summary: listing.summary,
    description: listing.description,
    coverUrl: coverPng ? adapterCoverUrl(inner.files) : listing.coverUrl,
    coverPng,
    tags: listing.tags as string[],
  };
}

const PLAN_TOOLS = new Set([
  "apply_file_ops",
  "trash_paths",
  "restore_trash",
  "snapshot_create",
  "uninstall_mod",
  "install_library_mod",
  "install_mod",
  "write_plugin_draft",
  "install_plugin",
]);

export function findPlan(value: unknown): FilePlan | undefined {
  if (!isRecord(value)) return undefined;
  if (isText(value.id) && Array.isArray(value.entries)) return value as unknown as FilePlan;
  return findPlan(value.plan) ?? findPlan(value.deployment);
}

function renameNote(title: unknown, preview: unknown): string | null {
  if (title !== "set_game_adapter" || !isRecord(preview)) return null;
  const { gameName, targetGameName } = preview;
  if (!isText(gameName) || !isText(targetGameName) || gameName === targetGameName) return null;
  return translate("绑定后，游戏库中的「{gameName}」将改名为「{targetGameName}」。", { gameName, targetGameName });
}

export function ApprovalCard({ request }: { request: AgentEvent }) {
  const p = payloadOf(request);
  const approvalId = isText(p.approvalId) ? p.approvalId : "";
  const conversationId = request.conversationId;
  const resolved = useAgentEvents((s) =>
    (s.milestones[conversationId] ?? []).some((e) => e.kind === "approval-resolved" && payloadOf(e).approvalId === approvalId),
  );
  const busyRef = useRef(false);
  const [busy, setBusy] = useState(false);
  const [answered, setAnswered] = useState(false);
  const [error, setError] = useState<unknown>(null);
  if (resolved) return null;

  const title = p.title;
  const tool = isText(title) ? title : "";
  const publication = readPublicationPreview(title, p.preview);
  const plan = !publication && PLAN_TOOLS.has(tool) ? findPlan(p.preview) : undefined;
  const note = renameNote(title, p.preview);
  const fullRequest = JSON.stringify(displayApprovalPreview(tool, p.preview) ?? null, null, 2);
  const refused = publication?.coverPng === true;

  const respond = async (approved: boolean) => {
    // One response at a time: a second click while the first runs sends nothing.
    if (busyRef.current || answered) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await invokeCommand("respond_approval", { conversationId, approvalId, response: { approved, answer: null } });
      setAnswered(true);
      replayConversation(conversationId, { afterPending: true }).catch((failure: unknown) => notify(() => errorText(failure), "error"));
    } catch (failure) {
      setError(failure);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const disabled = busy || answered;
  return (
    <section role="group" aria-label={translate("操作审批")} className="card approval-card">
      <div className="approval-card-head">
        <ShieldCheck aria-hidden className="approval-card-icon" />
        <div>
          <h3 className="card-title">{publication ? translate("确认发布管理器插件") : translate("是否允许执行此操作？")}</h3>
          <p className="card-description">{publication ? `Marrowick · ${publication.label} · ${publication.version}` : tool || translate("待确认操作")}</p>
        </div>
      </div>
      {note ? <p className="approval-note">{note}</p> : null}
      {publication ? (
        <>
          <PublicationContent publication={publication} />
          <details>
            <summary>{translate("查看完整发布请求")}</summary>
            <pre className="mono approval-request-json">{withPathBreaks(fullRequest, "layout")}</pre>
          </details>
        </>
      ) : plan ? (
        <>
          <PlanPreview plan={plan} />
          <details>
            <summary>{translate("完整请求")}</summary>
            <pre className="mono approval-request-json">{withPathBreaks(fullRequest, "layout")}</pre>
          </details>
        </>
      ) : (
        <details open>
          <summary>{translate("完整请求")}</summary>
          <pre className="mono approval-request-json">{withPathBreaks(fullRequest, "layout")}</pre>
        </details>
      )}
      {refused ? (
        <p role="note" className="approval-note">
          {translate("请拒绝此旧预览，重新发起发布以使用游戏封面。")}
        </p>
      ) : null}
      <ErrorPanel error={error} />
      <div className="card-actions">
        <button type="button" className="button button-outline" disabled={disabled} onClick={() => void respond(false)}>
          {translate("拒绝")}
        </button>
        <button
          type="button"
          className="button button-primary"
          disabled={disabled || refused}
          onClick={() => {
            if (!refused) void respond(true);
          }}
        >
          {busy ? <Spinner /> : null}
          {publication ? translate("发布") : translate("批准并执行")}
        </button>
      </div>
    </section>
  );
}
