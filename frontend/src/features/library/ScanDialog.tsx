// The scan dialog: common locations or one folder, in pages, each folder found offered for
// adding (with a cloud adapter when the catalogue has exactly one for it) or online recognition.
import { FolderOpen, Square } from "lucide-react";
import { useEffect, useState } from "react";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, LoadingStatus, withPathBreaks } from "../../shared/components/widgets";
import { useCloudAdapterMatcher } from "./cloudMatch";
import { candidatesWithAdded, ScanCandidateList, ScanWarnings } from "./ScanCandidates";
import { scanGames } from "./scan";
import type { GameCandidate, GameRecord, ScanPage } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { openDialog } from "../../shared/lib/dialog";
import { invokeCommand } from "../../shared/lib/invoke";
import { usePagedTask } from "../../shared/lib/pagedTask";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import { useGames } from "./api";
import { IdentityDialog } from "./IdentityDialog";

export function ScanDialog({ onClose }: { onClose: () => void }) {
  const writable = useWritable();
  const games = useGames();
  const matcher = useCloudAdapterMatcher(true);
  const [path, setPath] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [single, setSingle] = useState<GameCandidate | null>(null);
  const [added, setAdded] = useState<Record<string, GameRecord>>({});
  // A failed add is told in the error panel; the candidate then also offers a local add.
  const [failedAdds, setFailedAdds] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [identify, setIdentify] = useState<string | null>(null);
  // The folder of the run in progress, read by the task when it asks for a page.
  const [currentFolder] = useState<{ value: string | null }>({ value: null });
  const [task, scan] = usePagedTask<ScanPage>(() => ({
    run: (page) => scanGames(currentFolder.value, page),
    nextCursor: (result) => result.nextCursor,
  }));

  const start = (target: string | null) => {
    currentFolder.value = target;
    setFolder(target);
    setSingle(null);
    setError(null);
    void task.start();
  };

  // Opening the dialog scans the common locations at once.
  useEffect(() => {
    start(null);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const close = () => {
    task.stop();
    onClose();
  };

  const pickFolder = async () => {
    try {
      const chosen = await openDialog({ directory: true, title: translate("选择游戏目录") });
      if (typeof chosen === "string") {
        setPath(chosen);
        start(chosen);
      }
    } catch (failure) {
      setError(failure);
    }
  };

  const checkSingle = async () => {
    const directory = path.trim();
    if (!directory) return;
    task.stop();
    setBusy("identify");
    setError(null);
    try {
      setSingle(await invokeCommand<GameCandidate>("identify_game", { directory }));
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(null);
    }
  };

  const register = async (candidate: GameCandidate, localOnly: boolean) => {
    setBusy(candidate.rootPath);
    setError(null);
    try {
      const game = await matcher.register(candidate, localOnly);
      setAdded((old) => ({ ...old, [candidate.rootPath]: game }));
      notify(() => translate("已将「{name}」添加到游戏库", { name: game.name }), "success");
    } catch (failure) {
      setFailedAdds((old) => ({ ...old, [candidate.rootPath]: "" }));
      setError(failure);
    } finally {
      setBusy(null);
    }
  };

  const pageCandidates = single ? [single] : (scan.result?.candidates ?? []);
  const shown = candidatesWithAdded(pageCandidates, games.data, added);
  const addDisabled = !writable || busy !== null || matcher.pending || games.isLoading;
  const result = scan.result;

  return (
    <>
      <ModalFrame
        title={translate("扫描游戏")}
        description={translate("扫描常用位置或指定目录，然后选择要添加的游戏。")}
        // Escape belongs to the identity dialog while it is open over this one.
        onClose={identify ? () => undefined : close}
        footer={
          <button type="button" className="button button-outline" onClick={close}>
            {translate("关闭")}
          </button>
        }
      >
        <div className="field">
          <div className="input-row">
            <input
              className="input mono"
              aria-label={translate("输入游戏或游戏库目录的完整路径")}
              placeholder={translate("输入游戏或游戏库目录的完整路径")}
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
            <button type="button" className="icon-button" aria-label={translate("选择游戏目录")} onClick={() => void pickFolder()}>
              <FolderOpen aria-hidden />
            </button>
          </div>
          <div className="button-row">
            <button type="button" className="button button-primary" disabled={!path.trim()} onClick={() => start(path.trim())}>
              {translate("扫描此目录")}
            </button>
            <button type="button" className="button button-outline" disabled={!path.trim() || busy !== null} onClick={() => void checkSingle()}>
              {translate("检查单个游戏")}
            </button>
            <button type="button" className="button button-outline" onClick={() => start(null)}>
              {translate("扫描常用位置")}
            </button>
            {scan.running || scan.cursor ? (
              <button type="button" className="button button-ghost" onClick={() => task.stop()}>
                <Square aria-hidden />
                {translate("停止扫描")}
              </button>
            ) : null}
          </div>
        </div>
        <div className="scan-status">
          {scan.running ? <LoadingStatus text={folder ? translate("正在扫描指定目录…") : translate("正在扫描常用位置…")} /> : null}
          {folder ? <p className="field-help">{withPathBreaks(translate("扫描目录：{value1}", { value1: displayPath(folder) }))}</p> : null}
          {result && !single ? (
            <p className="field-help">
              {translate("已检查 {directoriesChecked} 个目录、{entriesChecked} 个条目，本批 {length} 个候选目录{value4}", {
                directoriesChecked: result.directoriesChecked,
                entriesChecked: result.entriesChecked,
                length: result.candidates.length,
                value4: result.truncated ? translate(" · 已达到扫描上限") : "",
              })}
            </p>
          ) : null}
          {result && !single && result.candidates.length === 0 && !scan.cursor && !scan.running ? (
            <p className="field-help">
              {folder
                ? translate("未发现候选游戏。若已选择单个游戏的安装目录，可使用“检查单个游戏”。")
                : translate("未在常用位置发现候选游戏，可指定目录扫描。")}
            </p>
          ) : null}
          {result ? <ScanWarnings warnings={result.warnings} /> : null}
        </div>
        <ErrorPanel error={scan.error} />
        <ErrorPanel error={error} />
        <ScanCandidateList
          candidates={shown}
          matcher={matcher}
          adding={busy}
          addDisabled={addDisabled}
          identifyDisabled={busy !== null}
          failures={failedAdds}
          onAdd={(candidate, localOnly) => void register(candidate, localOnly)}
          onIdentify={(candidate) => setIdentify(candidate.rootPath)}
        />
        {scan.cursor && !scan.running && !single ? (
          <button type="button" className="button button-outline" onClick={() => void task.next()}>
            {translate("下一批候选")}
          </button>
        ) : null}
      </ModalFrame>
      {identify ? (
        <IdentityDialog directory={identify} onAdded={(game) => setAdded((old) => ({ ...old, [identify]: game }))} onClose={() => setIdentify(null)} />
      ) : null}
    </>
  );
}
