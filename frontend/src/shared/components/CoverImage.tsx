import { Gamepad2 } from "lucide-react";
import { useState } from "react";
import { translate } from "../i18n/translate";
import { coverImageUrl } from "../lib/cover";

export function CoverImage({ name, url, decorative }: { name: string; url: unknown; decorative?: boolean }) {
  const accepted = coverImageUrl(url);
  // An address that failed to load counts as none until the address changes.
  const [failed, setFailed] = useState<string | null>(null);
  const [loaded, setLoaded] = useState<string | null>(null);
  const shown = accepted && failed !== accepted ? accepted : null;
  return (
    <div className="cover-image">
      <Gamepad2 aria-hidden className="cover-image-icon" />
      {shown ? (
        <img
          src={shown}
          loading="lazy"
          referrerPolicy="no-referrer"
          alt={decorative ? "" : translate("{name}的游戏封面", { name })}
          className={loaded === shown ? "cover-image-img is-loaded" : "cover-image-img"}
          onLoad={() => setLoaded(shown)}
          onError={() => setFailed(shown)}
        />
      ) : (
        <span className="cover-image-empty">{translate("无游戏封面")}</span>
      )}
    </div>
  );
}
