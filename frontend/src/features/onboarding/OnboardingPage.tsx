import { useQueryClient } from "@tanstack/react-query";
import { Moon, Sun } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { AppLogo } from "../../shared/components/AppLogo";
import { ErrorPanel } from "../../shared/components/widgets";
import { scanGames } from "../library";
import type { ScanPage } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { BOOTSTRAP_KEY, type BootstrapState } from "../../shared/lib/bootstrap";
import { invokeCommand } from "../../shared/lib/invoke";
import { usePagedTask } from "../../shared/lib/pagedTask";
import { readStorage, removeStorage, writeStorage } from "../../shared/lib/storage";
import { McpToolPanel, ModelServiceForm, StoragePanel } from "../settings";
import { MIGRATION_ORIGIN_KEY, shellStore, useShell } from "../../shared/stores/shellStore";
import { ScanStep } from "./ScanStep";
import { SummaryStep } from "./SummaryStep";
import "./onboarding.css";

type StepId = "storage" | "agent" | "mcp" | "scan" | "done";
const STEPS: { id: StepId; title: string; description: string }[] = [
  { id: "storage", title: "设置数据存储目录", description: "选择存放 Mod 下载、数据库和快照的位置，也可以直接使用当前目录。" },
  { id: "agent", title: "配置 AI 模型服务", description: "为 Agent 设置服务地址、默认模型和权限。你也可以稍后在设置中配置。" },
  { id: "mcp", title: "启用可用工具", description: "选择 Agent 可以调用的 MCP 工具，或直接继续。" },
  { id: "scan", title: "扫描游戏列表", description: "在 Steam、Epic 等常见位置查找游戏。确认游戏目录后，点击「添加」即可加入游戏库。" },
  { id: "done", title: "完成", description: "确认当前设置后即可进入游戏库。" },
];

// A move started from this page restarts the program; it resumes at the agent step when the data
// root changed and no move error was reported.
export function startStep(bootstrap: BootstrapState | undefined): number {
  const origin = readStorage(MIGRATION_ORIGIN_KEY);
  const moved = !!origin && !bootstrap?.storageMigrationError && !!bootstrap?.dataRoot && bootstrap.dataRoot !== origin;
  return moved ? 1 : 0;
}

export default function OnboardingPage({ bootstrap, automatic = false }: { bootstrap?: BootstrapState; automatic?: boolean }) {
  const client = useQueryClient();
  const theme = useShell((s) => s.theme);
  const [step, setStep] = useState(() => startStep(bootstrap));
  const [busy, setBusy] = useState(false);
  // An action inside a step (a move, a save, an add) holds the navigation too.
  const [stepBusy, setStepBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => removeStorage(MIGRATION_ORIGIN_KEY), []);
  const [scanTask, scan] = usePagedTask<ScanPage>(() => ({
    run: (page) => scanGames(null, page),
    nextCursor: (result) => result.nextCursor,
  }));
  // A new step is shown from its top, its heading in view, however far the last one was scrolled.
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [step]);
  const started = useRef(false);
  const beforeFirstAdd = useCallback(async () => {
    if (!automatic || started.current) return;
    await invokeCommand("start_onboarding");
    started.current = true;
  }, [automatic]);
  const onMigrationRequest = useCallback((dataRoot: string | null) => {
    if (dataRoot) writeStorage(MIGRATION_ORIGIN_KEY, dataRoot);
    else removeStorage(MIGRATION_ORIGIN_KEY);
  }, []);

  const goTo = (next: number) => {
    // Leaving the scan step stops its scan.
    if (STEPS[step].id === "scan" && STEPS[next]?.id !== "scan") scanTask.stop();
    // A step left after its action ended (the model form moves on once saved) holds nothing.
    setStepBusy(false);
    setStep(next);
  };

  const finish = async () => {
    scanTask.stop();
    setBusy(true);
    setError(null);
    try {
      await invokeCommand("set_onboarding_completed", { completed: true });
    } catch (failure) {
      setError(failure);
      setBusy(false);
      return;
    }
    // Rewriting the cached record lifts the gate.
    client.setQueryData<BootstrapState>(BOOTSTRAP_KEY, (old) =>
      old ? { ...old, onboardingCompleted: true, isFirstRun: false, resumeOnboarding: false } : old,
    );
    void client.invalidateQueries({ queryKey: ["settings"] });
    shellStore.navigate("library");
  };

  const current = STEPS[step];
  const last = step === STEPS.length - 1;
  const held = busy || stepBusy;
  const nextLabel = last ? translate("完成并进入游戏库") : current.id === "scan" && scan.result === null ? translate("稍后再扫") : translate("下一步");
  const themeLabel = theme === "light" ? translate("切换暗色主题") : translate("切换亮色主题");
  return (
    <div className="onboarding motion-page-in">
      <header className="onboarding-header">
        <AppLogo />
        <span className="onboarding-name">Velmora</span>
        <button type="button" className="icon-button" aria-label={themeLabel} title={themeLabel} onClick={() => shellStore.toggleTheme()}>
          {theme === "light" ? <Moon aria-hidden /> : <Sun aria-hidden />}
        </button>
      </header>
      <main ref={main} className="onboarding-main">
        <h1 className="onboarding-title">{translate("欢迎使用 Velmora")}</h1>
        <ol className="onboarding-steps">
          {STEPS.map((s, index) => (
            <li key={s.id} aria-current={index === step ? "step" : undefined} className={index <= step ? "is-reached" : ""}>
              {translate(s.title)}
            </li>
          ))}
        </ol>
        <p className="onboarding-progress">{translate("步骤 {value1} / {length}", { value1: step + 1, length: STEPS.length })}</p>
        <section className="card" aria-labelledby="onboarding-step-title">
          <h2 id="onboarding-step-title" className="card-title">
            {translate(current.title)}
          </h2>
          <p className="card-description">{translate(current.description)}</p>
          {current.id === "storage" ? <StoragePanel onBusyChange={setStepBusy} onMigrationRequest={onMigrationRequest} /> : null}
          {current.id === "agent" ? (
            <ModelServiceForm
              onSavingChange={setStepBusy}
              onSaved={() => goTo(step + 1)}
              navigation={{ onBack: () => goTo(step - 1), onSkip: () => goTo(step + 1) }}
            />
          ) : null}
          {current.id === "mcp" ? <McpToolPanel onboarding onBusyChange={setStepBusy} /> : null}
          {current.id === "scan" ? (
            <ScanStep task={scanTask} scan={scan} bootstrap={bootstrap} busy={busy} onBusyChange={setStepBusy} beforeFirstAdd={beforeFirstAdd} />
          ) : null}
          {current.id === "done" ? <SummaryStep bootstrap={bootstrap} /> : null}
          <ErrorPanel error={error} />
          {current.id !== "agent" ? (
            <div className="card-actions">
              {step > 0 ? (
                <button type="button" className="button button-outline" disabled={held} onClick={() => goTo(step - 1)}>
                  {translate("上一步")}
                </button>
              ) : null}
              <button type="button" className="button button-primary" disabled={held} onClick={() => (last ? void finish() : goTo(step + 1))}>
                {nextLabel}
              </button>
            </div>
          ) : null}
        </section>
      </main>
      <footer className="onboarding-footer">
        <button type="button" className="button button-ghost" disabled={busy || stepBusy} onClick={() => void finish()}>
          {translate("退出引导")}
        </button>
      </footer>
    </div>
  );
}
