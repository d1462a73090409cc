import { Heart, History, Library, MessageSquare, Moon, Puzzle, Settings, Sun, Trash2 } from "lucide-react";
import type { MouseEvent, ReactNode } from "react";
import { AppLogo } from "../shared/components/AppLogo";
import { errorText } from "../shared/i18n/errorText";
import { translate } from "../shared/i18n/translate";
import { staggerStyle } from "../shared/lib/format";
import { invokeCommand } from "../shared/lib/invoke";
import { isDesktop } from "../shared/lib/ipc";
import { SPONSOR_URL } from "../shared/lib/config";
import { notify } from "../shared/stores/notices";
import { shellStore, useShell, type View } from "../shared/stores/shellStore";

const NAV_STEP_MS = 50;

interface NavItem {
  view: View;
  label: string;
  // "Agent" is the same word in every language and is not translated.
  translated: boolean;
  icon: ReactNode;
}

export const NAV_ITEMS: NavItem[] = [
  { view: "agent", label: "Agent", translated: false, icon: <MessageSquare aria-hidden /> },
  { view: "library", label: "游戏库", translated: true, icon: <Library aria-hidden /> },
  { view: "plugins", label: "插件中心", translated: true, icon: <Puzzle aria-hidden /> },
  { view: "trash", label: "回收站", translated: true, icon: <Trash2 aria-hidden /> },
  { view: "history", label: "历史对话", translated: true, icon: <History aria-hidden /> },
];

export function navLabel(item: NavItem): string {
  return item.translated ? translate(item.label) : item.label;
}

function highlighted(item: View, shown: View): boolean {
  return item === shown || (item === "library" && shown === "detail");
}

export function Sidebar({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const view = useShell((s) => s.view);
  const theme = useShell((s) => s.theme);

  const openSponsor = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktop()) return;
    // In the desktop window the page never navigates away; the system browser opens the page.
    event.preventDefault();
    invokeCommand("plugin:opener|open_url", { url: SPONSOR_URL }).catch((failure: unknown) =>
      notify(() => translate("无法打开赞助页面：{value1}", { value1: errorText(failure) }), "error"),
    );
  };

  const themeLabel = theme === "light" ? translate("切换暗色主题") : translate("切换亮色主题");
  return (
    <aside className={open ? "sidebar is-open" : "sidebar is-collapsed"} data-state={open ? "open" : "closed"}>
      <div className="sidebar-header">
        <button type="button" className="sidebar-brand" title="Velmora" aria-label="Velmora" onClick={() => shellStore.navigate("agent")}>
          <AppLogo />
          <span className="sidebar-label">Velmora</span>
        </button>
      </div>
      <nav aria-label={translate("主导航")} className="sidebar-nav">
        {NAV_ITEMS.map((item, index) => (
          <button
            key={item.view}
            type="button"
            className={highlighted(item.view, view) ? "nav-item is-active motion-slide-in-left" : "nav-item motion-slide-in-left"}
            style={staggerStyle(index, NAV_STEP_MS)}
            aria-current={item.view === view ? "page" : undefined}
            title={navLabel(item)}
            onClick={() => shellStore.navigate(item.view)}
          >
            {item.icon}
            <span className="sidebar-label">{navLabel(item)}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <button
          type="button"
          className={view === "settings" ? "nav-item is-active" : "nav-item"}
          aria-current={view === "settings" ? "page" : undefined}
          title={translate("设置")}
          onClick={() => shellStore.navigate("settings")}
        >
          <Settings aria-hidden />
          <span className="sidebar-label">{translate("设置")}</span>
        </button>
        <a className="nav-item" href={SPONSOR_URL} target="_blank" rel="noreferrer" title={translate("赞助")} onClick={openSponsor}>
          <Heart aria-hidden />
          <span className="sidebar-label">{translate("赞助")}</span>
        </a>
        <button type="button" className="nav-item" title={themeLabel} aria-label={themeLabel} onClick={() => shellStore.toggleTheme()}>
          {theme === "light" ? <Moon aria-hidden className="motion-icon-swap" /> : <Sun aria-hidden className="motion-icon-swap" />}
          <span className="sidebar-label">{themeLabel}</span>
        </button>
      </div>
      <button type="button" className="sidebar-rail" title={translate("切换侧边栏")} aria-label={translate("切换侧边栏")} onClick={onToggle} />
    </aside>
  );
}
