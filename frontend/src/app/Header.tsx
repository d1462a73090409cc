import { Gamepad2, PanelLeft } from "lucide-react";
import { translate } from "../shared/i18n/translate";
import { APP_VERSION } from "../shared/lib/config";
import { PendingApprovalButton } from "../features/agent";
import { NAV_ITEMS, navLabel } from "./Sidebar";
import { useShell, type View } from "../shared/stores/shellStore";

export function pageLabel(view: View): string {
  if (view === "detail") return translate("游戏详情");
  if (view === "settings" || view === "onboarding") return translate("设置");
  const item = NAV_ITEMS.find((i) => i.view === view);
  return item ? navLabel(item) : "";
}

// The header bar; the window can be dragged by it.
export function Header({ onToggleSidebar }: { onToggleSidebar: () => void }) {
  const view = useShell((s) => s.view);
  return (
    <header className="app-header" data-vlm-drag-region>
      <button type="button" className="icon-button" aria-label={translate("切换侧边栏")} title={translate("切换侧边栏")} onClick={onToggleSidebar}>
        <PanelLeft aria-hidden />
      </button>
      <span className="header-separator" aria-hidden />
      <nav aria-label={translate("导航")} className="breadcrumb">
        <Gamepad2 aria-hidden />
        <span>Velmora</span>
        <span className="breadcrumb-version">{`v${APP_VERSION}`}</span>
        <span className="header-separator" aria-hidden />
        <span className="breadcrumb-page" aria-current="page">
          {pageLabel(view)}
        </span>
      </nav>
      <div className="header-end">
        <PendingApprovalButton />
      </div>
    </header>
  );
}
