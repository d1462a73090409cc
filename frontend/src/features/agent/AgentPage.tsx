// The Agent page: the saved conversations beside the transcript of the selected one, and the
// composer for the next message.
import { useQueryClient } from "@tanstack/react-query";
import { FolderCog } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useComposerPreferences } from "./composerPreferences";
import { conversationTitle, conversationWorkspace, type ConversationSummary } from "./conversations";
import { nonEmptyText, payloadOf, type AgentEvent } from "./events";
import { useAgentEvents } from "./eventStore";
import { isPermissionMode, permissionLabel, type KnownPermissionMode } from "./permission";
import { answerQuestionnaire, followUpAnswerText, readQuestionnaire, type Questionnaire } from "./questionnaire";
import { QuestionnaireForm } from "./components/QuestionnaireForm";
import { collectToolCalls, isQuestionnaireRequest, latestHistoryRewind, pendingApprovalOf, runningTurnStart } from "./selectors";
import { plainValue } from "../../shared/components/ValueText";
import { EmptyState, Value } from "../../shared/components/widgets";
import { errorText } from "../../shared/i18n/errorText";
import { formatNumber, translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { isDesktop } from "../../shared/lib/ipc";
import { shellStore, useShell } from "../../shared/stores/shellStore";
import { useAgentSettings, useConversationDetail, useConversations, useGames, type ConversationDetail, type StoredMessage } from "./api";
import type { AttachmentDraft } from "./attachments";
import { effectiveModelLabel, useTurnChoices } from "./choices";
import { Composer, type ComposerSubmit, type EditDraft } from "./components/Composer";
import { ConversationSidebar } from "./components/ConversationSidebar";
import { Transcript } from "./components/Transcript";
import { WorkspaceDialog, workspaceLabel } from "./components/WorkspaceDialog";
import { buildTranscript, messagesBeforeRewind, type ShownMessage } from "./transcript";
import { useSendTurn } from "./useSendTurn";
import "./agent.css";

const EMPTY: readonly AgentEvent[] = [];
const NO_MESSAGES: StoredMessage[] = [];

function readyDrafts(drafts: AttachmentDraft[]) {
  return drafts.flatMap((d) => (d.state === "ready" && d.attachment ? [d.attachment] : []));
}

export default function AgentPage() {
  const client = useQueryClient();
  const desktop = isDesktop();
  const conversationId = useShell((s) => s.conversationId);
  const adapterChat = useShell((s) => s.adapterChat);
  const draftWorkspace = useShell((s) => s.draftWorkspace);
  const composerPermission = useShell((s) => s.composerPermission);
  const editDraft = useShell((s) => s.editDraft) as EditDraft | null;
  const [pageError, setPageError] = useState<unknown>(null);
  const [followUp, setFollowUp] = useState<Questionnaire | null>(null);
  const [workspaceOpen, setWorkspaceOpen] = useState(false);
  const [workspaceBusy, setWorkspaceBusy] = useState(false);
  const [workspaceError, setWorkspaceError] = useState<unknown>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const switcher = useRef<HTMLButtonElement>(null);
  const narrowSwitcher = useRef<HTMLButtonElement>(null);

  const list = useConversations(false);
  const settings = useAgentSettings();
  const preferences = useComposerPreferences();
  const games = useGames();
  const choices = useTurnChoices(settings.data, preferences.data);

  const milestones = useAgentEvents((s) => (conversationId ? s.milestones[conversationId] : undefined) ?? EMPTY);
  const stream = useAgentEvents((s) => (conversationId ? s.streams[conversationId] : undefined) ?? EMPTY);
  const running = runningTurnStart(milestones);
  const rewind = latestHistoryRewind(milestones);
  const detail = useConversationDetail(conversationId, rewind?.seq ?? 0);

  // The last detail fetched for this conversation stands in while a new boundary is fetched.
  const lastDetail = useRef<ConversationDetail | null>(null);
  if (detail.data) lastDetail.current = detail.data;
  const sameConversation = lastDetail.current?.conversation.id === conversationId;
  const messages = detail.data
    ? detail.data.messages
    : sameConversation && lastDetail.current
      ? messagesBeforeRewind(lastDetail.current.messages, rewind)
      : NO_MESSAGES;

  const summary: ConversationSummary | undefined =
    (conversationId ? list.data?.find((r) => r.id === conversationId) : undefined) ??
    (detail.data?.conversation.id === conversationId ? detail.data?.conversation : undefined);
  const archived = summary?.archived === true;
  const loaded = detail.data !== undefined;

  const { send, sending } = useSendTurn({
    conversationId,
    running: running !== undefined,
    archived,
    choices,
    onPageError: setPageError,
  });
  const busy = sending || running !== undefined;

  // Selecting another conversation starts with a clean page.
  useEffect(() => {
    setPageError(null);
    setFollowUp(null);
  }, [conversationId]);

  const toolCalls = useMemo(() => collectToolCalls(milestones), [milestones]);
  const questionnaires = useMemo(
    () => milestones.filter(isQuestionnaireRequest).map((request) => readQuestionnaire(request, milestones, archived)),
    [milestones, archived],
  );
  const liveForm = questionnaires.find((q) => q.valid && q.outcome === undefined);
  const form = liveForm ?? followUp;
  const approvalOpen = toolCalls.some((entry) => pendingApprovalOf(entry) !== undefined);
  const view = useMemo(() => buildTranscript(messages, stream, milestones), [messages, stream, milestones]);
  const streamingId = running ? ([...stream].reverse().find((e) => e.kind === "delta" && e.turnId === running.turnId)?.messageId ?? null) : null;

  // Permission: the running turn's mode, else the composer's choice, else the stored preference.
  const runningMode = running ? payloadOf(running).permissionMode : undefined;
  const chosenMode = running
    ? isPermissionMode(runningMode)
      ? runningMode
      : undefined
    : composerPermission !== undefined
      ? composerPermission
      : (preferences.data?.permission_mode ?? undefined);
  const inherited: string | null | undefined = running
    ? null
    : conversationId && !summary
      ? undefined
      : (summary?.permission_mode ?? settings.data?.permission_mode ?? null);
  const shownMode = isPermissionMode(chosenMode) ? chosenMode : isPermissionMode(inherited) ? inherited : undefined;
  const permissionShown = shownMode ? permissionLabel(shownMode) : inherited === undefined ? translate("会话设置 · 读取中") : translate("权限未记录");
  const enabled = desktop && !archived && !(composerPermission === undefined && preferences.isPending && preferences.fetchStatus !== "idle");

  const workspace: string[] | null | undefined = conversationId ? (summary ? conversationWorkspace(summary) : undefined) : draftWorkspace;
  const gameNames = useMemo(() => new Map((games.data ?? []).map((g) => [g.id, g.name])), [games.data]);
  const gameNameLabel =
    adapterChat?.gameId && !editDraft && Array.isArray(workspace) && workspace.length === 1 && workspace[0] === adapterChat.gameId
      ? adapterChat.label
      : null;

  const select = (id: string | null) => {
    shellStore.setConversation(id);
    setFollowUp(null);
    shellStore.setEditDraft(null);
    setPageError(null);
    shellStore.setComposer({ text: "", attachments: [] });
  };

  const submit = ({ text, attachments, rename, edit }: ComposerSubmit) => {
    setPageError(null);
    const ready = readyDrafts(attachments);
    if (edit) {
      void send({ content: text, attachments: ready, restart: { messageId: edit.messageId, edit: true } });
      return;
    }
    if (rename !== null) {
      const note = translate("请在绑定适配包时，将这款游戏在游戏库中的显示名称改为 {name}。", { name: JSON.stringify(rename) });
      void send({ content: `${text}\n\n${note}`, attachments: ready, origin: { kind: "game_rename" } });
      return;
    }
    const unedited = adapterChat !== null && text === adapterChat.prompt.trim() && ready.length === 0;
    void send({ content: text, attachments: ready, ...(unedited ? { origin: { kind: "adapter_prompt" } } : {}) });
  };

  const stop = async () => {
    if (!conversationId || !running) return;
    try {
      await invokeCommand("cancel_turn", { conversationId, turnId: running.turnId });
    } catch (failure) {
      setPageError(failure);
    }
  };

  const startEdit = (message: ShownMessage) => {
    if (!conversationId) return;
    const attachments: AttachmentDraft[] = (message.attachments ?? []).map((attachment) => ({
      id: crypto.randomUUID(),
      state: "ready",
      kind: attachment.kind,
      attachment,
    }));
    shellStore.setEditDraft({ conversationId, messageId: message.id, text: message.content ?? "", attachments });
    requestAnimationFrame(() => textArea.current?.focus());
  };

  const retry = (message: ShownMessage) => {
    setPageError(null);
    void send({ content: "", attachments: [], restart: { messageId: message.id, edit: false } });
  };

  const submitForm = async (answers: Parameters<typeof answerQuestionnaire>[1]) => {
    if (!form) return;
    if (form === liveForm) {
      await answerQuestionnaire(form, answers);
      return;
    }
    const started = await send({ content: followUpAnswerText(form, answers), attachments: [], origin: { kind: "questionnaire_answer" } });
    if (!started) throw new Error(translate("当前对话正在处理其他请求，请稍后提交。"));
    setFollowUp(null);
  };

  const cancelForm = () => {
    if (form === liveForm && liveForm) {
      invokeCommand("cancel_turn", { conversationId: liveForm.request.conversationId, turnId: liveForm.request.turnId }).catch((failure: unknown) =>
        setPageError(failure),
      );
    } else setFollowUp(null);
  };

  // When the form closes and nothing holds the focus, the text area takes it.
  const formShown = form !== undefined && form !== null;
  const wasShown = useRef(formShown);
  useEffect(() => {
    if (wasShown.current && !formShown && (document.activeElement === null || document.activeElement === document.body)) textArea.current?.focus();
    wasShown.current = formShown;
  }, [formShown]);

  const applyWorkspace = async (gameIds: string[] | null) => {
    if (!conversationId) {
      shellStore.setDraftWorkspace(gameIds);
      setWorkspaceOpen(false);
      focusSwitcher();
      return;
    }
    setWorkspaceBusy(true);
    setWorkspaceError(null);
    try {
      const updated = await invokeCommand<ConversationSummary>("set_conversation_workspace", { id: conversationId, gameIds });
      await client.cancelQueries({ queryKey: ["conversation", conversationId] });
      await client.cancelQueries({ queryKey: ["conversations"] });
      client.setQueriesData<ConversationDetail>({ queryKey: ["conversation", conversationId] }, (old) => (old ? { ...old, conversation: updated } : old));
      client.setQueriesData<ConversationSummary[]>({ queryKey: ["conversations", false] }, (old) => old?.map((r) => (r.id === updated.id ? updated : r)));
      void client.invalidateQueries({ queryKey: ["conversation", conversationId] });
      void client.invalidateQueries({ queryKey: ["conversations"] });
      setWorkspaceOpen(false);
      focusSwitcher();
    } catch (failure) {
      setWorkspaceError(failure);
    } finally {
      setWorkspaceBusy(false);
    }
  };

  const wsLabel = workspaceLabel(workspace, games.data);
  // The switcher sits in the sidebar on wide windows and in the header on narrow ones; the one
  // on screen takes the focus back when the dialog closes.
  const switcherButton = (placement: "wide" | "narrow") => (
    <button
      ref={placement === "wide" ? switcher : narrowSwitcher}
      type="button"
      className={`button button-outline workspace-switcher-${placement}`}
      aria-label={translate("切换工作区：{gameName}", { gameName: wsLabel })}
      title={plainValue(wsLabel)}
      disabled={!desktop || busy || workspace === undefined || archived}
      onClick={() => {
        setWorkspaceError(null);
        setWorkspaceOpen(true);
      }}
    >
      <FolderCog aria-hidden />
      <Value className="workspace-switcher-name" text={wsLabel} />
    </button>
  );
  const focusSwitcher = () => {
    const shown = [switcher.current, narrowSwitcher.current].find((b) => b && b.getClientRects().length > 0);
    (shown ?? switcher.current)?.focus();
  };
  const workspaceControl = (
    <section className="agent-workspace" aria-label={translate("工作区")}>
      <h3 className="sidebar-section-title">{translate("工作区")}</h3>
      {switcherButton("wide")}
    </section>
  );

  // Header: the status pill and the latest usage.
  let usage: number | undefined;
  for (let i = milestones.length - 1; i >= 0; i--) {
    const total = milestones[i].kind === "usage" ? payloadOf(milestones[i]).total_tokens : undefined;
    if (typeof total === "number") {
      usage = total;
      break;
    }
  }
  const status = liveForm ? translate("等待你的回答") : approvalOpen ? translate("等待授权") : busy ? translate("运行中") : effectiveModelLabel(choices);
  const hasContent = conversationId !== null && (view.messages.length > 0 || toolCalls.length > 0 || view.unlinkedErrors.length > 0 || busy);

  return (
    <div className="agent-page">
      <ConversationSidebar
        rows={list.data ?? []}
        loading={list.isLoading}
        error={list.error}
        selectedId={conversationId}
        disabled={!desktop || sending}
        onSelect={(id) => select(id)}
        onNew={() => select(null)}
        workspace={workspaceControl}
      />
      <section className="agent-main">
        <header className="agent-header">
          <div className="agent-header-title">
            {/* A long title is cut to one line here; the whole of it is in the title and the sidebar's list. */}
            <h2 title={summary ? plainValue(conversationTitle(summary)) : undefined}>
              {summary ? <Value text={conversationTitle(summary)} /> : translate("Agent 对话")}
            </h2>
            <span className="muted">{wsLabel}</span>
          </div>
          {switcherButton("narrow")}
          <span className={busy ? "badge badge-warning status-pill" : "badge badge-neutral status-pill"} role="status">
            {status}
          </span>
          {usage !== undefined ? <span className="agent-usage">{`${formatNumber(usage)} tokens`}</span> : null}
        </header>
        <div className="agent-transcript-area">
          {hasContent ? (
            <Transcript
              messages={view.messages}
              streamingId={nonEmptyText(streamingId) ? streamingId : null}
              toolCalls={toolCalls}
              questionnaires={questionnaires}
              unlinkedErrors={view.unlinkedErrors}
              archived={archived}
              loaded={loaded}
              busy={busy}
              formOpen={formShown}
              approvalOpen={approvalOpen}
              gameNames={gameNames}
              pageError={pageError}
              fetchError={detail.error}
              streamSize={stream.length}
              onEdit={startEdit}
              onRetry={retry}
              onReanswer={(q) => setFollowUp(q)}
            />
          ) : (
            <>
              <EmptyState icon={null} title={translate("Agent 对话")} description={translate("与 Agent 协作，管理、分析并优化你的 Mod 工作流。")} />
              {pageError ? (
                <p role="alert" className="error-panel">
                  {errorText(pageError)}
                </p>
              ) : null}
            </>
          )}
        </div>
        <div className={formShown ? "agent-bottom is-form" : "agent-bottom"}>
          {form ? (
            <QuestionnaireForm key={form.request.seq} questionnaire={form} disabled={!desktop || archived} onSubmit={submitForm} onCancel={cancelForm} />
          ) : (
            <Composer
              enabled={enabled}
              busy={busy}
              running={running !== undefined}
              permission={{
                shown: permissionShown,
                chosen: composerPermission as KnownPermissionMode | "" | undefined,
                warning: shownMode === "full_trust",
                onChoose: (mode) => shellStore.setComposerPermission(mode),
              }}
              choices={choices}
              gameNameLabel={gameNameLabel}
              onSubmit={submit}
              onStop={() => void stop()}
              textArea={textArea}
            />
          )}
        </div>
      </section>
      {workspaceOpen ? (
        <WorkspaceDialog
          initial={workspace ?? null}
          games={games.data}
          loading={games.isLoading}
          loadError={games.error}
          onRetry={() => void games.refetch()}
          busy={workspaceBusy}
          error={workspaceError}
          onApply={(ids) => void applyWorkspace(ids)}
          onClose={() => {
            setWorkspaceOpen(false);
            focusSwitcher();
          }}
        />
      ) : null}
    </div>
  );
}
