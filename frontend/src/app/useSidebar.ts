import { useCallback, useEffect, useState } from "react";
import { readStorage, writeStorage } from "../shared/lib/storage";

export const SIDEBAR_KEY = "vlm.sidebar";
export const WIDE_WINDOW_PX = 1100;

function storedChoice(): boolean | null {
  const stored = readStorage(SIDEBAR_KEY);
  return stored === "open" ? true : stored === "closed" ? false : null;
}

// Open as the user last chose; without a choice, open exactly on a wide window, following resizes.
export function useSidebar() {
  const [choice, setChoice] = useState<boolean | null>(storedChoice);
  const [wide, setWide] = useState(() => window.innerWidth >= WIDE_WINDOW_PX);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= WIDE_WINDOW_PX);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  const open = choice ?? wide;
  const toggle = useCallback(() => {
    const next = !(choice ?? window.innerWidth >= WIDE_WINDOW_PX);
    writeStorage(SIDEBAR_KEY, next ? "open" : "closed");
    setChoice(next);
  }, [choice]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "b") {
        event.preventDefault();
        toggle();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggle]);
  return { open, toggle };
}
