// The composer: the text of the next message, its attachments and the per-turn choices, with the
// send button, or the stop button while the conversation's turn runs.
import { Paperclip, Send, Square } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type FormEvent, type KeyboardEvent, type RefObject } from "react";
import type { KnownPermissionMode } from "../permission";
import { translate } from "../../../shared/i18n/translate";
import { shellStore, useShell } from "../../../shared/stores/shellStore";
import { newDraft, pastedFiles, type AttachmentDraft } from "../attachments";
import type { TurnChoices } from "../choices";
import { useAttachmentProcessing } from "../useAttachmentProcessing";
import { AttachmentChips } from "./AttachmentChips";
import { MarkItDownStart } from "./MarkItDownStart";
import { ModelMenu, PermissionMenu, ReasoningControl } from "./Menus";

export interface EditDraft {
  conversationId: string;
  messageId: string;
  text: string;
  attachments: AttachmentDraft[];
}

// A control character makes a game name unusable.
const CONTROL = /\p{Cc}/u;

export function validGameName(value: string): boolean {
  const trimmed = value.trim();
  return trimmed !== "" && !CONTROL.test(value);
}

export interface ComposerSubmit {
  text: string;
  attachments: AttachmentDraft[];
  rename: string | null;
  edit: EditDraft | null;
}

export function Composer({
  enabled,
  busy,
  running,
  permission,
  choices,
  gameNameLabel,
  onSubmit,
  onStop,
  textArea,
}: {
  enabled: boolean;
  busy: boolean;
  running: boolean;
  permission: { shown: string; chosen: KnownPermissionMode | "" | undefined; warning: boolean; onChoose: (mode: KnownPermissionMode | "") => void };
  choices: TurnChoices;
  // The adapter chat's game label while the game-name field is shown.
  gameNameLabel: string | null;
  onSubmit: (submit: ComposerSubmit) => void;
  onStop: () => void;
  textArea: RefObject<HTMLTextAreaElement | null>;
}) {
  const composer = useShell((s) => s.composer);
  const editDraft = useShell((s) => s.editDraft) as EditDraft | null;
  const editing = editDraft !== null;
  const text = editing ? editDraft.text : composer.text;
  const drafts = (editing ? editDraft.attachments : composer.attachments) as AttachmentDraft[];
  const fileInput = useRef<HTMLInputElement>(null);
  const composing = useRef(false);

  const setText = (value: string) => {
    if (editing) shellStore.setEditDraft((d: unknown) => ({ ...(d as EditDraft), text: value }));
    else shellStore.setComposer((c) => ({ ...c, text: value }));
  };
  const setDrafts = useCallback((update: (list: AttachmentDraft[]) => AttachmentDraft[]) => {
    if (shellStore.get().editDraft !== null) {
      shellStore.setEditDraft((d: unknown) => {
        const draft = d as EditDraft | null;
        return draft ? { ...draft, attachments: update(draft.attachments) } : draft;
      });
    } else shellStore.setComposer((c) => ({ ...c, attachments: update(c.attachments as AttachmentDraft[]) }));
  }, []);
  useAttachmentProcessing(drafts, setDrafts);

  const [gameName, setGameName] = useState(gameNameLabel ?? "");
  useEffect(() => setGameName(gameNameLabel ?? ""), [gameNameLabel]);
  const gameNameShown = gameNameLabel !== null && !editing;
  const gameNameValid = !gameNameShown || validGameName(gameName);
  const rename = gameNameShown && gameNameValid && gameName.trim() !== gameNameLabel ? gameName.trim() : null;

  const allReady = drafts.every((d) => d.state === "ready");
  const canSend = enabled && !busy && gameNameValid && allReady && (text.trim() !== "" || drafts.length > 0);

  const addFiles = (files: File[]) => {
    if (files.length === 0) return;
    setDrafts((list) => [...list, ...files.map(newDraft)]);
  };

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSend) return;
    onSubmit({ text: text.trim(), attachments: drafts, rename, edit: editDraft });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !composing.current && !event.nativeEvent.isComposing) {
      event.preventDefault();
      submit();
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = pastedFiles(event.clipboardData);
    if (files.length === 0) return;
    event.preventDefault();
    if (enabled) addFiles(files);
  };

  return (
    <form className="composer" onSubmit={submit} aria-label={translate("告诉 Agent 你想做什么")}>
      {editing ? (
        <div className="composer-editing" role="note">
          <span>{translate("正在编辑消息")}</span>
          <button type="button" className="button button-ghost" onClick={() => shellStore.setEditDraft(null)}>
            {translate("取消编辑")}
          </button>
        </div>
      ) : null}
      {gameNameShown ? (
        <label className="composer-game-name">
          <span>{translate("游戏库显示名称")}</span>
          <input value={gameName} disabled={!enabled} onChange={(event) => setGameName(event.target.value)} aria-invalid={!gameNameValid} />
          <span className="field-hint">{translate("绑定适配包时会同步更新游戏库中的名称。")}</span>
          {!gameNameValid ? (
            <span role="alert" className="field-error">
              {translate("请输入游戏名称，且不含控制字符。")}
            </span>
          ) : null}
        </label>
      ) : null}
      <AttachmentChips
        drafts={drafts}
        disabled={!enabled}
        onRetry={(id) => setDrafts((list) => list.map((d) => (d.id === id && d.file ? { ...d, state: "processing", error: undefined } : d)))}
        onRemove={(id) => setDrafts((list) => list.filter((d) => d.id !== id))}
      />
      {drafts.some((d) => d.needsConsent) ? (
        <MarkItDownStart
          disabled={!enabled}
          onStarted={() =>
            setDrafts((list) => list.map((d) => (d.needsConsent && d.file ? { ...d, state: "processing", needsConsent: false, error: undefined } : d)))
          }
        />
      ) : null}
      <textarea
        ref={textArea}
        className="composer-text"
        aria-label={translate("告诉 Agent 你想做什么")}
        placeholder={translate("和 Agent 一起工作")}
        value={text}
        disabled={!enabled}
        rows={3}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
      />
      <div className="composer-toolbar">
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="composer-file-input"
          onChange={(event) => {
            addFiles(Array.from(event.target.files ?? []));
            event.target.value = "";
          }}
        />
        <button
          type="button"
          className="icon-button"
          aria-label={translate("添加附件")}
          title={translate("添加附件（图片也可直接粘贴）")}
          disabled={!enabled}
          onClick={() => fileInput.current?.click()}
        >
          <Paperclip aria-hidden />
        </button>
        <PermissionMenu
          shown={permission.shown}
          chosen={permission.chosen}
          warning={permission.warning}
          disabled={!enabled || running}
          onChoose={permission.onChoose}
        />
        <ModelMenu choices={choices} disabled={!enabled || busy} />
        <ReasoningControl choices={choices} disabled={!enabled || busy} />
        <span className="composer-spacer" />
        {running ? (
          <button type="button" className="button button-outline" aria-label={translate("停止生成")} title={translate("停止生成")} onClick={onStop}>
            <Square aria-hidden />
          </button>
        ) : (
          <button type="submit" className="button button-primary" aria-label={translate("发送消息")} title={translate("发送消息")} disabled={!canSend}>
            <Send aria-hidden />
          </button>
        )}
      </div>
    </form>
  );
}
