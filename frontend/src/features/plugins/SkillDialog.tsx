// A package's game skill: its text and whether the agent uses it.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { SkillText } from "../../shared/components/SkillText";
import { ModalFrame } from "../../shared/components/ModalFrame";
import { ErrorPanel, LoadingStatus } from "../../shared/components/widgets";
import type { InstalledPlugin } from "../../shared/records/games";
import { translate } from "../../shared/i18n/translate";
import { useWritable } from "../../shared/lib/bootstrap";
import { invokeCommand } from "../../shared/lib/invoke";
import { useCommandQuery } from "../../shared/lib/useCommandQuery";
import { SKILLS_KEY } from "./pluginChanges";
import { skillKey, type SkillPackage } from "./api";

export function SkillDialog({ plugin, onClose }: { plugin: InstalledPlugin; onClose: () => void }) {
  const client = useQueryClient();
  const writable = useWritable();
  const skill = useCommandQuery<SkillPackage>(skillKey(plugin.slug), "get_skill", { name: plugin.slug });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const data = skill.data;

  const toggle = async () => {
    if (!data || busy) return;
    setBusy(true);
    setError(null);
    try {
      await invokeCommand("set_skill_enabled", { name: data.skill.name, enabled: !data.skill.enabled });
      await client.invalidateQueries({ queryKey: SKILLS_KEY });
    } catch (failure) {
      setError(failure);
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalFrame title={translate("游戏 Skill · {skillSlug}", { skillSlug: plugin.slug })} onClose={onClose}>
      {skill.isPending ? <LoadingStatus text={translate("正在读取游戏 Skill…")} /> : null}
      <ErrorPanel error={skill.error} />
      {data ? (
        <>
          <label className="check-row">
            <button
              type="button"
              role="switch"
              aria-checked={data.skill.enabled}
              aria-label={translate("启用游戏 Skill")}
              className="switch"
              disabled={!writable || busy || !plugin.enabled || !data.skill.valid}
              onClick={() => void toggle()}
            >
              <span className="switch-thumb" aria-hidden />
            </button>
            <span aria-hidden>{translate("启用游戏 Skill")}</span>
          </label>
          <ErrorPanel error={error} />
          <SkillText text={data.markdown} />
        </>
      ) : null}
    </ModalFrame>
  );
}
