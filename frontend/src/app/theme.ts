import { useEffect, useRef } from "react";
import { useShell, type Theme } from "../shared/stores/shellStore";

export const THEME_SWITCH_MS = 400;

// Mirrors the theme on the document root. Every change after the first one eases the colours
// over for a moment.
export function useThemeOnDocument() {
  const theme = useShell((s) => s.theme);
  const first = useRef(true);
  useEffect(() => {
    const root = document.documentElement;
    applyTheme(root, theme);
    if (first.current) {
      first.current = false;
      return;
    }
    root.classList.add("theme-switching");
    const timer = window.setTimeout(() => root.classList.remove("theme-switching"), THEME_SWITCH_MS);
    return () => {
      window.clearTimeout(timer);
      root.classList.remove("theme-switching");
    };
  }, [theme]);
}

export function applyTheme(root: HTMLElement, theme: Theme) {
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
}
