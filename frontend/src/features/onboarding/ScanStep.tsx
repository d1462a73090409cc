// The onboarding scan step: the common game locations scanned in pages, each folder found offered
// for adding (with a cloud adapter when the catalogue has exactly one for it, else locally).
import { Square } from "lucide-react";
import { useState } from "react";
import { ErrorPanel, LoadingStatus, Spinner } from "../../shared/components/widgets";
import { candidatesWithAdded, platformWord, ScanCandidateList, ScanWarnings, useCloudAdapterMatcher } from "../library";
import { GAMES_KEY, type GameCandidate, type GameRecord, type ScanPage } from "../../shared/records/games";
import { displayedErrorText, errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import type { BootstrapState } from "../../shared/lib/bootstrap";
import { isDesktop } from "../../shared/lib/ipc";
import type { PagedTask, PagedTaskState } from "../../shared/lib/pagedTask";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";

export function ScanStep({
  task,
  scan,
  bootstrap,
  busy,
  onBusyChange,
  beforeFirstAdd,
}: {
  task: PagedTask<ScanPage>;
  scan: PagedTaskState<ScanPage>;
  bootstrap?: BootstrapState;
  busy: boolean;
  onBusyChange: (busy: boolean) => void;
  // Runs before the first add of the page; a failure stops that add.
  beforeFirstAdd: () => Promise<void>;
}) {
  const scanned = scan.result !== null;
  const games = useCommandQuery<GameRecord[]>([...GAMES_KEY], "list_games", undefined, scanned);
  const matcher = useCloudAdapterMatcher(true);
  const [added, setAdded] = useState<Record<string, GameRecord>>({});
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [adding, setAdding] = useState<string | null>(null);
  const recoveryError = bootstrap?.recoveryError ?? null;

  const add = async (candidate: GameCandidate, localOnly: boolean) => {
    setAdding(candidate.rootPath);
    onBusyChange(true);
    setFailures(({ [candidate.rootPath]: _dropped, ...rest }) => rest);
    try {
      await beforeFirstAdd();
      const game = await matcher.register(candidate, localOnly);
      setAdded((old) => ({ ...old, [candidate.rootPath]: game }));
    } catch (failure) {
      setFailures((old) => ({ ...old, [candidate.rootPath]: errorText(failure) }));
    } finally {
      setAdding(null);
      onBusyChange(false);
    }
  };

  const result = scan.result;
  const shown = candidatesWithAdded(result?.candidates ?? [], games.data, added);
  const addDisabled = !isDesktop() || busy || adding !== null || !!recoveryError || matcher.pending || games.isLoading;
  const scanLabel = scan.running ? translate("正在扫描…") : scanned ? translate("重新扫描") : translate("扫描已安装游戏");

  return (
    <div className="form-stack scan-step">
      <div className="button-row">
        <button type="button" className="button button-primary" disabled={scan.running || busy || !isDesktop()} onClick={() => void task.start()}>
          {scan.running ? <Spinner /> : null}
          {scanLabel}
        </button>
        {scan.running || scan.cursor ? (
          <button type="button" className="button button-ghost" onClick={() => task.stop()}>
            <Square aria-hidden />
            {translate("停止扫描")}
          </button>
        ) : null}
      </div>
      <div className="scan-status">
        {scan.running && !result ? (
          <LoadingStatus text={translate("正在检查常见游戏目录")} />
        ) : result ? (
          <p className="field-help">
            {translate("已检查 {directoriesChecked} 个目录、{entriesChecked} 个条目", {
              directoriesChecked: result.directoriesChecked,
              entriesChecked: result.entriesChecked,
            })}
          </p>
        ) : (
          <p className="field-help">{translate("扫描仅用于发现候选目录")}</p>
        )}
        {recoveryError ? (
          <p role="alert" className="field-error">
            {translate("文件事务恢复需要处理，暂时无法添加游戏。{recoveryError}", { recoveryError: displayedErrorText(recoveryError) })}
          </p>
        ) : null}
        {result?.truncated ? <p className="field-help">{translate("已达到扫描上限。可在游戏库中手动检查其他目录。")}</p> : null}
        {result ? <ScanWarnings warnings={result.warnings} /> : null}
      </div>
      <ErrorPanel error={scan.error} />
      {result && shown.length === 0 && !scan.cursor && !scan.running ? (
        <div className="empty-inline">
          <p className="field-label">{translate("未发现候选目录")}</p>
          <p className="field-help">{translate("未发现候选目录。可在游戏库中手动添加游戏。")}</p>
        </div>
      ) : null}
      <ScanCandidateList
        candidates={shown}
        matcher={matcher}
        adding={adding}
        addDisabled={addDisabled}
        failures={failures}
        detail={(candidate, match) => (
          <span className="field-help">
            {translate("{value1} · 建议适配包：{value2}", {
              value1: platformWord(candidate.platform, { unknown: true }),
              value2: candidate.suggestedAdapterSlug ?? (match ? translate("云端已匹配") : translate("无")),
            })}
          </span>
        )}
        onAdd={(candidate, localOnly) => void add(candidate, localOnly)}
      />
      {scan.cursor && !scan.running ? (
        <button type="button" className="button button-outline" onClick={() => void task.next()}>
          {translate("下一批候选")}
        </button>
      ) : null}
    </div>
  );
}
