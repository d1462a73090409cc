// A mod-request message shown as the operation it asks for, in place of a chat bubble.
import { ArrowDownToLine, PackageMinus, Trash2 } from "lucide-react";
import { translate } from "../../../shared/i18n/translate";
import { useCommandQuery } from "../../../shared/lib/useCommandQuery";
import { isRecord, isText, payloadOf } from "../events";
import type { RecognizedModRequest } from "../modRequest";
import type { ToolCallEntry } from "../selectors";

const HEADINGS = {
  install: ["安装 Mod", "批量安装 Mod"],
  uninstall: ["卸载 Mod", "批量卸载 Mod"],
  remove: ["删除 Mod", "批量删除 Mod"],
} as const;

const SHORT_ID_LIMIT = 16;
const SHORT_ID_TAIL = 10;

export function shortId(id: string): string {
  return id.length > SHORT_ID_LIMIT ? `…${id.slice(-SHORT_ID_TAIL)}` : id;
}

function namesFromRecords(records: unknown, idField: string): Map<string, string> {
  const names = new Map<string, string>();
  if (!Array.isArray(records)) return names;
  for (const r of records) if (isRecord(r) && isText(r[idField]) && isText(r.name)) names.set(r[idField] as string, r.name);
  return names;
}

export function ModRequestCard({
  request,
  gameName,
  toolCalls,
  messageId,
}: {
  request: RecognizedModRequest;
  gameName?: string | null;
  toolCalls: readonly ToolCallEntry[];
  messageId: string;
}) {
  const install = request.kind === "install";
  const library = useCommandQuery<unknown>(["mod-library", request.gameId], "list_mod_library", { gameId: request.gameId }, install);
  const installs = useCommandQuery<unknown>(["installs", request.gameId], "list_installs", { gameId: request.gameId }, !install);

  const names = new Map<string, string>();
  if (install) {
    for (const [id, name] of namesFromRecords(library.data, "artifactId")) names.set(id, name);
  } else {
    for (const call of toolCalls) {
      const req = call.request;
      if (!req || payloadOf(req).title !== "forget_uninstalled_mod") continue;
      const preview = payloadOf(req).preview;
      if (isRecord(preview) && preview.gameId === request.gameId && isText(preview.installId) && isText(preview.name)) {
        names.set(preview.installId, preview.name);
      }
    }
    for (const [id, name] of namesFromRecords(installs.data, "id")) names.set(id, name);
  }

  const Icon = install ? ArrowDownToLine : request.kind === "uninstall" ? PackageMinus : Trash2;
  const heading = translate(HEADINGS[request.kind][request.batch ? 1 : 0]);
  const idLabel = install ? translate("归档 ID") : translate("安装记录 ID");
  const fallback = (id: string) => (install ? translate("归档 {id}", { id: shortId(id) }) : translate("安装记录 {id}", { id: shortId(id) }));
  return (
    <article className={`card mod-request-card mod-request-${request.kind}`} data-message-id={messageId} aria-label={heading}>
      <div className="mod-request-head">
        <span className="mod-request-icon" aria-hidden>
          <Icon />
        </span>
        <div>
          <h3 className="card-title">{heading}</h3>
          <p className="card-description">{gameName || translate("游戏 {id}", { id: shortId(request.gameId) })}</p>
        </div>
        <span className="badge badge-neutral">{translate("{length} 项", { length: request.ids.length })}</span>
      </div>
      <ol aria-label={translate("操作目标")} className="mod-request-targets">
        {request.ids.map((id) => (
          <li key={id}>{names.get(id) ?? fallback(id)}</li>
        ))}
      </ol>
      <details>
        <summary>{translate("查看标识")}</summary>
        <dl className="mod-request-ids">
          <dt>{translate("游戏 ID")}</dt>
          <dd className="mono">{request.gameId}</dd>
          {request.ids.map((id, i) => (
            <div key={id}>
              <dt>{`${i + 1}. ${idLabel}`}</dt>
              <dd className="mono">{id}</dd>
            </div>
          ))}
        </dl>
      </details>
    </article>
  );
}
