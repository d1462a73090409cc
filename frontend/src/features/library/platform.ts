// The words for a game's or a package's platform: the catalogue's three, the unknown platform
// where a scan could not tell, and any other value as it is.
import { translate } from "../../shared/i18n/translate";

const PLATFORM_WORDS: Readonly<Record<string, string>> = {
  windows: "Windows",
  macos: "macOS",
  linux: "Linux",
};

export function platformWord(platform: string, options?: { unknown?: boolean }): string {
  if (platform in PLATFORM_WORDS) return PLATFORM_WORDS[platform];
  if (options?.unknown && platform === "unknown") return translate("未知平台");
  return platform;
}
