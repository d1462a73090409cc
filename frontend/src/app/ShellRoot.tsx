import { useQueryClient } from "@tanstack/react-query";
import { displayedErrorText } from "../shared/i18n/errorText";
import { Suspense } from "react";
import { PlanReviewDialog } from "../shared/components/PlanReviewDialog";
import { ErrorPanel, LoadingStatus } from "../shared/components/widgets";
import { useCurrentLocale } from "../shared/lib/localeSync";
import { translate } from "../shared/i18n/translate";
import { useBootstrap } from "../shared/lib/bootstrap";
import { isDesktop } from "../shared/lib/ipc";
import { useAgentSync } from "../features/agent";
import { Header } from "./Header";
import { NoticesArea } from "../shared/stores/notices";
import { shellStore, useShell } from "../shared/stores/shellStore";
import { Sidebar } from "./Sidebar";
import { useShellSubscriptions } from "./subscriptions";
import { useThemeOnDocument } from "./theme";
import { useSidebar } from "./useSidebar";
import { OnboardingPage, VIEW_PAGES } from "./views";
import "./app.css";

function Banners() {
  const bootstrap = useBootstrap();
  const recoveryError = bootstrap.data?.recoveryError;
  return (
    <div className="banners">
      {!isDesktop() ? (
        <div role="note" className="banner">
          {translate("未连接桌面服务，游戏目录与文件操作不可用。")}
        </div>
      ) : null}
      {recoveryError ? (
        <ErrorPanel error={translate("文件事务恢复需要处理：{recoveryError}", { recoveryError: displayedErrorText(recoveryError) })} />
      ) : null}
      <ErrorPanel error={bootstrap.error} />
    </div>
  );
}

function Layout() {
  const view = useShell((s) => s.view);
  const sidebar = useSidebar();
  const Page = VIEW_PAGES[view];
  return (
    <div className="layout">
      <Sidebar open={sidebar.open} onToggle={sidebar.toggle} />
      <div className="layout-main">
        <Header onToggleSidebar={sidebar.toggle} />
        <Banners />
        <main className="main-area">
          <Suspense fallback={<LoadingStatus text={translate("正在加载...")} />}>
            <Page />
          </Suspense>
        </main>
      </div>
    </div>
  );
}

// The bootstrap gate: in the desktop window a first run or an unfinished onboarding fills the
// whole window with the onboarding page until onboarding rewrites the cached record.
function Gate() {
  const view = useShell((s) => s.view);
  const bootstrap = useBootstrap();
  if (!isDesktop()) return <Layout />;
  if (bootstrap.isPending && bootstrap.data === undefined && bootstrap.fetchStatus !== "idle") {
    return <LoadingStatus text={translate("正在准备桌面服务…")} />;
  }
  const record = bootstrap.data;
  const automatic = !!record && (record.isFirstRun || record.resumeOnboarding);
  if (record && (view === "onboarding" || automatic)) {
    return (
      <Suspense fallback={<LoadingStatus text={translate("正在加载引导…")} />}>
        <OnboardingPage bootstrap={record} automatic={automatic} />
      </Suspense>
    );
  }
  return <Layout />;
}

export function ShellRoot() {
  // Every text renders again when the language changes.
  const locale = useCurrentLocale();
  useThemeOnDocument();
  useShellSubscriptions();
  useAgentSync(useQueryClient());
  return (
    <div className="app-frame" data-testid="app-frame" data-locale={locale}>
      <Gate />
      <PlanReviewDialog />
      <NoticesArea />
    </div>
  );
}

export { shellStore };
