import lightLogo from "../assets/fennrow-ga.png";
import darkLogo from "../assets/fennrow-ga-white.png";
import { useShell } from "../stores/shellStore";

// The logo variant of the current theme.
export function AppLogo({ size = 32 }: { size?: number }) {
  const theme = useShell((s) => s.theme);
  return <img src={theme === "dark" ? darkLogo : lightLogo} width={size} height={size} alt="" className="app-logo" data-theme-variant={theme} />;
}
