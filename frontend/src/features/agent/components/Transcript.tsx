// The transcript of the selected conversation: messages with their reasoning, attachments, tool
// calls, questionnaires and errors, and what is still running after them.
import { Check, Copy, Pencil, RotateCcw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { ApprovalCard } from "./ApprovalCard";
import { ModRequestCard } from "./ModRequestCard";
import { QuestionnaireSummary } from "./QuestionnaireSummary";
import { recognizeModRequest } from "../modRequest";
import { wordedReply } from "../replyNote";
import { cutTurnError, wordedTurnError } from "../turnError";
import type { Questionnaire } from "../questionnaire";
import { pendingApprovalOf, type ToolCallEntry } from "../selectors";
import { Markdown } from "../../../shared/components/Markdown";
import { ErrorPanel, withPathBreaks } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import { useWindowedList } from "../../../shared/lib/useWindowedList";
import { boxSpacer, windowRows } from "../../../shared/components/WindowSpacer";
import { notify } from "../../../shared/stores/notices";
import type { Attachment } from "../attachments";
import type { ShownMessage } from "../transcript";
import { AttachmentPreview, AttachmentThumb } from "./AttachmentChips";
import { ToolCallLine } from "./ToolCallLine";

const COPIED_MS = 2000;
// The room between two messages (the stylesheet's gap of 1rem).
const TRANSCRIPT_GAP = 16;

// A turn's error in the user's language: a long one (a service's whole answer) shows its first
// lines, and the whole text in a box that scrolls, with a button that copies it.
function TurnError({ text }: { text: string }) {
  const shown = wordedTurnError(text);
  const { head, cut } = cutTurnError(shown);
  if (!cut) return <pre className="mono turn-error">{withPathBreaks(shown, "layout")}</pre>;
  return (
    <div className="turn-error-cut">
      <pre className="mono turn-error">{withPathBreaks(`${head}…`, "layout")}</pre>
      <details className="turn-error-whole">
        <summary>{translate("显示完整错误")}</summary>
        <div className="turn-error-whole-body">
          <pre className="mono" tabIndex={0} aria-label={translate("完整错误")}>
            {withPathBreaks(shown, "layout")}
          </pre>
          <CopyButton text={shown} />
        </div>
      </details>
    </div>
  );
}

function Reasoning({ text, streaming }: { text: string; streaming: boolean }) {
  const [open, setOpen] = useState(streaming);
  useEffect(() => setOpen(streaming), [streaming]);
  return (
    <details className="reasoning-block" open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
      <summary>
        <span>{streaming ? translate("思考中") : translate("思考过程")}</span>
        <span className="badge badge-neutral">{streaming ? translate("进行中") : translate("已完成")}</span>
      </summary>
      <p className="reasoning-text">{text}</p>
    </details>
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    const clipboard = navigator.clipboard;
    if (!clipboard) return notify(() => translate("复制失败，请重试"), "error");
    clipboard.writeText(text).then(
      () => setCopied(true),
      () => notify(() => translate("复制失败，请重试"), "error"),
    );
  };
  return (
    <button
      type="button"
      className="icon-button"
      aria-label={copied ? translate("已复制") : translate("复制消息")}
      title={translate("复制消息")}
      onClick={copy}
    >
      {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
    </button>
  );
}

function MessageAttachments({ attachments }: { attachments: Attachment[] }) {
  const [preview, setPreview] = useState<Attachment | null>(null);
  if (attachments.length === 0) return null;
  return (
    <>
      <ul className="message-attachments" aria-label={translate("消息附件")}>
        {attachments.map((attachment, index) => (
          <li key={index}>
            <AttachmentThumb attachment={attachment} onOpen={() => setPreview(attachment)} />
          </li>
        ))}
      </ul>
      {preview ? <AttachmentPreview attachment={preview} onClose={() => setPreview(null)} /> : null}
    </>
  );
}

export interface TranscriptProps {
  messages: ShownMessage[];
  streamingId: string | null;
  toolCalls: ToolCallEntry[];
  questionnaires: Questionnaire[];
  unlinkedErrors: string[];
  archived: boolean;
  loaded: boolean;
  busy: boolean;
  formOpen: boolean;
  approvalOpen: boolean;
  gameNames: Map<string, string>;
  pageError: unknown;
  fetchError: unknown;
  streamSize: number;
  onEdit: (message: ShownMessage) => void;
  onRetry: (message: ShownMessage) => void;
  onReanswer: (questionnaire: Questionnaire) => void;
}

export function Transcript(props: TranscriptProps) {
  const { messages, toolCalls, questionnaires, archived, loaded, busy, formOpen } = props;
  const end = useRef<HTMLDivElement>(null);
  const windowed = useWindowedList<HTMLDivElement>({
    count: Math.max(0, messages.length - 1),
    estimateSize: 160,
    gap: TRANSCRIPT_GAP,
    getItemKey: useCallback((i: number) => messages[i].id, [messages]),
  });
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [props.streamSize, messages.length]);

  const shownIds = new Set(messages.map((m) => m.id));
  const callsOf = (id: string | null) => toolCalls.filter((c) => (id === null ? !shownIds.has(c.event.messageId ?? "") : c.event.messageId === id));
  const questionsOf = (id: string | null) =>
    questionnaires.filter((q) => q.outcome && (id === null ? !shownIds.has(q.request.messageId ?? "") : q.request.messageId === id));

  const renderCall = (entry: ToolCallEntry) => {
    const pending = pendingApprovalOf(entry);
    if (pending && !archived) return <ApprovalCard key={entry.event.seq} request={pending} />;
    return <ToolCallLine key={entry.event.seq} entry={entry} />;
  };
  const renderSummary = (q: Questionnaire) => (
    <QuestionnaireSummary
      key={q.request.seq}
      questionnaire={q}
      disabled={busy || formOpen}
      onReanswer={loaded && !archived ? () => props.onReanswer(q) : undefined}
    />
  );

  // One message with its reasoning, tool calls, answered questionnaires, errors and actions.
  const renderMessage = (message: ShownMessage, at?: { ref: (element: Element | null) => void; index: number }) => {
    const user = message.role === "user";
    const content = message.content ?? "";
    const attachments = Array.isArray(message.attachments) ? message.attachments : [];
    const request = user ? recognizeModRequest(message) : undefined;
    const hasError = message.errors.length > 0;
    const canEdit = user && (content !== "" || attachments.length > 0);
    const editDisabled = !loaded || archived || busy || formOpen;
    return (
      <article
        key={message.id}
        ref={at?.ref}
        data-index={at?.index}
        className={user ? "message message-user" : "message message-assistant"}
        data-message-id={message.id}
      >
        {message.reasoning ? <Reasoning text={message.reasoning} streaming={props.streamingId === message.id} /> : null}
        {request ? (
          <ModRequestCard request={request} gameName={props.gameNames.get(request.gameId)} toolCalls={toolCalls} messageId={message.id} />
        ) : content !== "" || attachments.length > 0 ? (
          <div className={user ? "bubble bubble-user" : "bubble bubble-assistant"}>
            <MessageAttachments attachments={attachments} />
            {content !== "" ? <Markdown text={user ? content : wordedReply(content)} /> : null}
          </div>
        ) : null}
        {callsOf(message.id).map(renderCall)}
        {questionsOf(message.id).map(renderSummary)}
        {!user && hasError ? (
          <div role="alert" className="message-error">
            <p>{translate("本轮回复未完成")}</p>
            {message.errors.map((text, i) => (
              <TurnError key={i} text={text} />
            ))}
          </div>
        ) : null}
        <div className="message-actions" role="group" aria-label={translate("消息操作")}>
          {content !== "" ? <CopyButton text={content} /> : null}
          {canEdit ? (
            <button
              type="button"
              className="icon-button"
              aria-label={translate("编辑消息")}
              title={translate("编辑消息")}
              disabled={editDisabled}
              onClick={() => props.onEdit(message)}
            >
              <Pencil aria-hidden />
            </button>
          ) : null}
          {!user || hasError ? (
            <button
              type="button"
              className="icon-button"
              aria-label={translate("重试")}
              title={translate("重试")}
              disabled={!loaded || archived || busy}
              onClick={() => props.onRetry(message)}
            >
              <RotateCcw aria-hidden />
            </button>
          ) : null}
        </div>
        {user && hasError ? (
          <div role="alert" className="message-error">
            {message.errors.map((text, i) => (
              <TurnError key={i} text={text} />
            ))}
          </div>
        ) : null}
      </article>
    );
  };
  // The earlier messages are drawn only while in view, and are no part of what the live region
  // announces as they come into view; the last one is always drawn and announced as it grows.
  const earlier = messages.slice(0, -1);
  const last = messages.at(-1);

  return (
    <div className="transcript" aria-live="polite">
      {earlier.length > 0 ? (
        <div className="transcript-earlier" aria-live="off" ref={windowed.listRef}>
          {windowRows(windowed, boxSpacer, (item) => renderMessage(earlier[item.index], { ref: windowed.measure, index: item.index }))}
        </div>
      ) : null}
      {last ? renderMessage(last) : null}
      {callsOf(null).map(renderCall)}
      {questionsOf(null).map(renderSummary)}
      {props.unlinkedErrors.map((text, i) => (
        <div key={i} role="alert" className="message-error">
          <p>{translate("本轮回复未完成")}</p>
          <TurnError text={text} />
        </div>
      ))}
      {busy && !formOpen && !props.approvalOpen ? (
        <div role="status" className="running-line">
          <span>{translate("正在处理请求")}</span>
          <span className="pulse-dots" aria-hidden>
            <span />
            <span />
            <span />
          </span>
        </div>
      ) : null}
      <ErrorPanel error={props.pageError} />
      <ErrorPanel error={props.fetchError} />
      <div ref={end} />
    </div>
  );
}
