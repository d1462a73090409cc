import { isDesktopWindow } from "./lib/ipc";

// The frame the pages will live in. It only says where it runs until the shell's pages arrive.
export function App() {
  return (
    <main className="app-frame" data-testid="app-frame">
      <h1>Velmora</h1>
      <p data-desktop={isDesktopWindow() ? "yes" : "no"}>{isDesktopWindow() ? "桌面窗口" : "浏览器"}</p>
    </main>
  );
}
