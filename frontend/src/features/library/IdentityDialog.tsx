// Online identification of a folder: the user checks the public query, agrees to send it, picks
// one of the web's candidates and agrees again before the folder is added.
import { useQueryClient } from "@tanstack/react-query";
import { useId, useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, LoadingStatus, MonoText, Spinner, ToneBadge, Value } from "../../shared/components/widgets";
import { GAMES_KEY, gameKey, type GameRecord } from "../../shared/records/games";
import { backEndText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { invokeCommand } from "../../shared/lib/invoke";
import { displayPath } from "../../shared/lib/paths";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { notify } from "../../shared/stores/notices";

interface IdentityPreview {
  rootPath: string;
  fingerprint: string;
  suggestedQuery: string;
  signals: string[];
  warnings: string[];
}

interface IdentityCandidate {
  name: string;
  title: string;
  url: string;
  snippet: string;
}

interface IdentitySearch {
  id: string;
  status: string;
  message: string;
  candidates: IdentityCandidate[];
}

export function IdentityDialog({ directory, onAdded, onClose }: { directory: string; onAdded: (game: GameRecord) => void; onClose: () => void }) {
  const client = useQueryClient();
  const writable = useWritable();
  const preview = useCommandQuery<IdentityPreview>(["identity-preview", directory], "preview_game_identity", { directory });
  const [edited, setEdited] = useState<{ fingerprint: string; text: string } | null>(null);
  const [searchConsent, setSearchConsent] = useState(false);
  const [search, setSearch] = useState<IdentitySearch | null>(null);
  const [choice, setChoice] = useState<number | null>(null);
  const [name, setName] = useState("");
  const [addConsent, setAddConsent] = useState(false);
  const [busy, setBusy] = useState<"search" | "add" | null>(null);
  const [error, setError] = useState<unknown>(null);
  const radioName = useId();

  // The query is the preview's suggestion until the user edits it, from the first frame the field
  // shows. A new fingerprint means a changed folder: its own suggestion replaces the edited query.
  const fingerprint = preview.data?.fingerprint;
  const query = !preview.data ? "" : edited && edited.fingerprint === fingerprint ? edited.text : preview.data.suggestedQuery;

  const editQuery = (text: string) => {
    setEdited({ fingerprint: fingerprint ?? "", text });
    setSearchConsent(false);
    setSearch(null);
    setChoice(null);
    setName("");
  };

  const runSearch = async () => {
    if (!preview.data || !searchConsent || !query.trim() || busy) return;
    setBusy("search");
    setError(null);
    try {
      const found = await invokeCommand<IdentitySearch>("search_game_identity", {
        directory: preview.data.rootPath,
        expectedFingerprint: preview.data.fingerprint,
        publicQuery: query.trim(),
        confirmation: "SEARCH_GAME_IDENTITY",
      });
      setSearch(found);
      setChoice(null);
      setName("");
      setAddConsent(false);
    } catch (failure) {
      setError(failure);
    } finally {
      setSearchConsent(false);
      setBusy(null);
    }
  };

  const add = async () => {
    if (!search || choice === null || !addConsent || !name.trim() || !writable || busy) return;
    setBusy("add");
    setError(null);
    try {
      const game = await invokeCommand<GameRecord>("confirm_game_identity", {
        searchId: search.id,
        candidateIndex: choice,
        name: name.trim(),
        confirmation: "CONFIRM_GAME_IDENTITY",
      });
      onAdded(game);
      notify(() => translate("已将「{name}」添加到游戏库", { name: game.name }), "success");
      void client.invalidateQueries({ queryKey: GAMES_KEY });
      void client.invalidateQueries({ queryKey: gameKey(game.id) });
      void client.invalidateQueries({ queryKey: ["mod-library", game.id] });
      onClose();
    } catch (failure) {
      setError(failure);
      setBusy(null);
    }
  };

  const data = preview.data;
  return (
    <ModalFrame
      title={translate("联网识别游戏")}
      onClose={onClose}
      // A search changes nothing: the dialog closes at once and its answer is dropped. Adding the
      // game is seen through.
      busy={busy === "add" ? translate("正在添加…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={busy === "add"} onClick={onClose}>
            {translate("取消")}
          </button>
          <button
            type="button"
            className="button button-primary"
            disabled={busy !== null || !search || choice === null || !addConsent || !name.trim() || !writable}
            onClick={() => void add()}
          >
            {busy === "add" ? <Spinner /> : null}
            {translate("添加")}
          </button>
        </>
      }
    >
      {preview.isPending ? <LoadingStatus text={translate("正在检查本地目录…")} /> : null}
      {preview.isError ? (
        <>
          <p className="field-error">{translate("无法检查目录")}</p>
          <ErrorPanel error={preview.error} />
        </>
      ) : null}
      {data ? (
        <div className="identity-body">
          <dl className="facts">
            <dt>{translate("本地目录")}</dt>
            <dd>
              <MonoText>{displayPath(data.rootPath)}</MonoText>
            </dd>
            <dt>{translate("搜索位置")}</dt>
            <dd>{translate("Bing（应用内置搜索）")}</dd>
            <dt>{translate("发送内容")}</dt>
            <dd>{translate("仅下方搜索词")}</dd>
          </dl>
          <details>
            <summary>{translate("本地名称信号（{length}）", { length: data.signals.length })}</summary>
            <ul>
              {data.signals.map((signal, index) => (
                <li key={index}>{signal}</li>
              ))}
            </ul>
          </details>
          {data.warnings.map((warning, index) => (
            <p key={index} className="field-help warning-text">
              {warning}
            </p>
          ))}
          <div className="field">
            <label htmlFor="identity-query" className="field-label">
              {translate("公开搜索词")}
            </label>
            <input id="identity-query" className="input" value={query} onChange={(e) => editQuery(e.target.value)} />
          </div>
          <label className="checkbox">
            <input type="checkbox" checked={searchConsent} onChange={(e) => setSearchConsent(e.target.checked)} />
            <span>{translate("我已核对搜索词不含本机路径、密钥或私人信息，同意将其发送给 Bing。")}</span>
          </label>
          <button
            type="button"
            className="button button-outline"
            disabled={!searchConsent || !query.trim() || busy !== null}
            onClick={() => void runSearch()}
          >
            {busy === "search" ? <Spinner /> : null}
            {translate("搜索候选")}
          </button>
          {search ? (
            <section className="identity-results">
              <h3 className="section-title">
                {translate("网络候选")} <ToneBadge tone="warning">{translate("未验证")}</ToneBadge>
              </h3>
              {search.status !== "available" ? <p className="field-help">{backEndText(search.message)}</p> : null}
              {search.status === "available" && search.candidates.length === 0 ? <p className="field-help">{translate("没有找到可确认的候选")}</p> : null}
              <div role="radiogroup" aria-label={translate("网络候选")} className="identity-candidates">
                {search.candidates.map((candidate, index) => (
                  <label key={index} className="identity-candidate">
                    <input
                      type="radio"
                      aria-label={candidate.title}
                      name={radioName}
                      checked={choice === index}
                      onChange={() => {
                        setChoice(index);
                        setName(candidate.name);
                      }}
                    />
                    <span className="identity-candidate-text">
                      <Value className="identity-candidate-title" text={candidate.title} />
                      <MonoText className="identity-candidate-url">{candidate.url}</MonoText>
                      <span className="identity-candidate-snippet">{candidate.snippet}</span>
                    </span>
                  </label>
                ))}
              </div>
              {choice !== null ? (
                <>
                  <div className="field">
                    <label htmlFor="identity-name" className="field-label">
                      {translate("确认的游戏名称")}
                    </label>
                    <input id="identity-name" className="input" value={name} onChange={(e) => setName(e.target.value)} />
                  </div>
                  <label className="checkbox">
                    <input type="checkbox" checked={addConsent} onChange={(e) => setAddConsent(e.target.checked)} />
                    <span>{translate("我已核对候选，确认将此目录添加到游戏管理器。不自动关联适配包或执行安装。")}</span>
                  </label>
                </>
              ) : null}
            </section>
          ) : null}
        </div>
      ) : null}
      <ErrorPanel error={error} />
    </ModalFrame>
  );
}
