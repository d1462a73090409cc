// The skills tab: the built-in system skills and the skills installed by hand, each with its
// state and switch; a skill's text opens with its front matter shown as its name and
// description. Installing and removing a standalone skill are file plans that go to plan review.
import { useQueryClient } from "@tanstack/react-query";
import { FileUp } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { FilePlan } from "../../../shared/records/plans";
import { SkillText } from "../../../shared/components/SkillText";
import { ModalFrame } from "../../../shared/components/ModalFrame";
import { ErrorPanel, LoadingStatus, Spinner, ToneBadge, withKoreanWords } from "../../../shared/components/widgets";
import { SOURCE_LOCALE } from "../../../shared/i18n/locales";
import { translate } from "../../../shared/i18n/translate";
import { invokeCommand } from "../../../shared/lib/invoke";
import { isDesktop } from "../../../shared/lib/ipc";
import { useCommandQuery } from "../../../shared/lib/useCommandQuery";
import { shellStore } from "../../../shared/stores/shellStore";

export const SKILLS_KEY = ["skills"] as const;
const skillPackageKey = (name: string) => ["skills", "package", name] as const;

export interface SkillEntry {
  name: string;
  kind: "system" | "standalone" | "plugin" | "unknown" | string;
  description: string;
  issues: string[];
  valid: boolean;
  enabled: boolean;
}

interface SkillPackage {
  skill: SkillEntry;
  markdown: string;
}

interface SkillPlan {
  plan: FilePlan;
}

// The page's own titles of the built-in skills.
export const SYSTEM_SKILL_TITLES: Readonly<Record<string, string>> = {
  "system-adapter-authoring": "创建与修改适配包",
  "system-web-search": "联网搜索",
  "system-mod-download": "从网站下载 Mod",
  "system-mod-commission": "定制 Mod 委托",
  "system-mod-install": "安装 Mod",
  "system-mod-organize": "安装后整理 Mod",
  "system-mod-uninstall": "卸载 Mod",
};

export function skillTitle(skill: Pick<SkillEntry, "name" | "kind">): string {
  const title = skill.kind === "system" ? SYSTEM_SKILL_TITLES[skill.name] : undefined;
  return title ? translate(title) : skill.name;
}

// A system skill's description is a fixed text of the program and is shown in the user's
// language; any other skill's description is the skill author's own text.
function skillDescription(skill: SkillEntry): string {
  return skill.kind === "system" ? translate(skill.description) : skill.description;
}

function SkillTable({
  skills,
  busy,
  onToggle,
  onOpen,
}: {
  skills: SkillEntry[];
  busy: string | null;
  onToggle: (skill: SkillEntry) => void;
  onOpen: (skill: SkillEntry) => void;
}) {
  const desktop = isDesktop();
  return (
    <table className="data-table skills-table">
      <thead>
        <tr>
          <th>{translate("名称")}</th>
          <th>{translate("来源")}</th>
          <th>{translate("状态")}</th>
          <th>{translate("启用")}</th>
        </tr>
      </thead>
      <tbody>
        {skills.map((skill) => {
          const title = skillTitle(skill);
          return (
            <tr key={skill.name} data-skill={skill.name}>
              <td>
                {skill.valid ? (
                  <button type="button" className="button button-ghost skill-open" onClick={() => onOpen(skill)}>
                    {title}
                  </button>
                ) : (
                  <span className="skill-title value-text">{withKoreanWords(title)}</span>
                )}
                {skill.description ? <p className="muted skill-description">{withKoreanWords(skillDescription(skill), "layout")}</p> : null}
                {skill.issues.length > 0 ? (
                  <ul className="warning-text skill-issues">
                    {skill.issues.map((issue, index) => (
                      <li key={index}>{issue}</li>
                    ))}
                  </ul>
                ) : null}
              </td>
              <td className="nowrap">{skill.kind === "system" ? translate("系统内置") : translate("手动安装")}</td>
              <td>
                <ToneBadge tone={skill.valid ? "success" : "error"}>{skill.valid ? translate("已校验") : translate("不可用")}</ToneBadge>
              </td>
              <td>
                <button
                  type="button"
                  role="switch"
                  aria-checked={skill.enabled}
                  aria-label={translate("启用 {title}", { title })}
                  className="switch"
                  disabled={busy !== null || !desktop || (!skill.valid && !skill.enabled)}
                  onClick={() => onToggle(skill)}
                >
                  {busy === skill.name ? <Spinner /> : <span className="switch-thumb" aria-hidden />}
                </button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function SkillView({ skill, onClose }: { skill: SkillEntry; onClose: () => void }) {
  const client = useQueryClient();
  const detail = useCommandQuery<SkillPackage>([...skillPackageKey(skill.name)], "get_skill", { name: skill.name });
  const [planning, setPlanning] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const standalone = skill.kind === "standalone";

  const previewUninstall = async () => {
    setPlanning(true);
    setError(null);
    try {
      const result = await invokeCommand<SkillPlan>("plan_uninstall_skill", { name: skill.name });
      shellStore.reviewPlan(result.plan, () => {
        void client.invalidateQueries({ queryKey: SKILLS_KEY });
        void client.invalidateQueries({ queryKey: ["trash"] });
      });
      onClose();
    } catch (failure) {
      setError(failure);
    } finally {
      setPlanning(false);
    }
  };

  return (
    <ModalFrame
      title={skillTitle(skill)}
      description={skill.name}
      onClose={onClose}
      footer={
        standalone ? (
          <button type="button" className="button button-destructive" disabled={planning || !isDesktop()} onClick={() => void previewUninstall()}>
            {planning ? <Spinner /> : null}
            {translate("预览卸载 Skill {name}", { name: skill.name })}
          </button>
        ) : undefined
      }
    >
      {detail.isLoading ? <LoadingStatus text={translate("正在读取 Skill…")} /> : null}
      <ErrorPanel error={detail.error ?? error} />
      {detail.data ? (
        <SkillText text={detail.data.markdown} className="skill-markdown" lang={skill.kind === "system" ? SOURCE_LOCALE : undefined} />
      ) : null}
    </ModalFrame>
  );
}

function ImportDialog({
  name,
  markdown,
  onChange,
  onClose,
  onPlanned,
}: {
  name: string;
  markdown: string;
  onChange: (patch: { name?: string; markdown?: string }) => void;
  onClose: () => void;
  onPlanned: (plan: FilePlan) => void;
}) {
  const [planning, setPlanning] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const preview = async () => {
    setPlanning(true);
    setError(null);
    try {
      const result = await invokeCommand<SkillPlan>("plan_install_skill", { name: name.trim(), markdown });
      onPlanned(result.plan);
    } catch (failure) {
      setError(failure);
    } finally {
      setPlanning(false);
    }
  };
  return (
    <ModalFrame
      title={translate("导入声明式 Skill")}
      onClose={onClose}
      busy={planning ? translate("正在准备预览…") : null}
      failed={error !== null}
      footer={
        <>
          <button type="button" className="button button-outline" disabled={planning} onClick={onClose}>
            {translate("取消")}
          </button>
          <button
            type="button"
            className="button button-primary"
            disabled={planning || !isDesktop() || name.trim() === "" || markdown.trim() === ""}
            onClick={() => void preview()}
          >
            {planning ? <Spinner /> : null}
            {translate("预览文件计划")}
          </button>
        </>
      }
    >
      <div className="form-stack">
        <div className="field">
          <label htmlFor="skill-name" className="field-label">
            {translate("名称")}
          </label>
          <input id="skill-name" className="input mono" placeholder="my-game-guide" value={name} onChange={(e) => onChange({ name: e.target.value })} />
        </div>
        <div className="field">
          <label htmlFor="skill-markdown" className="field-label">
            SKILL.md
          </label>
          <textarea
            id="skill-markdown"
            className="input mono skill-markdown-input"
            rows={12}
            value={markdown}
            onChange={(e) => onChange({ markdown: e.target.value })}
          />
          <p className="field-help">{translate("粘贴完整的 SKILL.md（含 frontmatter）。")}</p>
        </div>
        <ErrorPanel error={error} />
      </div>
    </ModalFrame>
  );
}

export function SkillsTab() {
  const client = useQueryClient();
  const skills = useCommandQuery<SkillEntry[]>([...SKILLS_KEY], "list_skills");
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [open, setOpen] = useState<SkillEntry | null>(null);
  const [importing, setImporting] = useState(false);
  const [draft, setDraft] = useState({ name: "", markdown: "" });

  const toggle = async (skill: SkillEntry) => {
    setBusy(skill.name);
    setError(null);
    try {
      await invokeCommand("set_skill_enabled", { name: skill.name, enabled: !skill.enabled });
    } catch (failure) {
      setError(failure);
    } finally {
      await client.invalidateQueries({ queryKey: SKILLS_KEY });
      setBusy(null);
    }
  };

  const list = skills.data ?? [];
  const system = list.filter((s) => s.kind === "system");
  const standalone = list.filter((s) => s.kind === "standalone");
  const section = (id: string, title: string, description: string, entries: SkillEntry[], empty: string, action?: ReactNode) => (
    <section className="card" aria-labelledby={id}>
      <div className="mcp-panel-head">
        <h2 id={id} className="card-title">
          {translate(title)}
        </h2>
        {action}
      </div>
      <p className="card-description">{translate(description)}</p>
      {skills.isLoading ? <LoadingStatus text={translate("正在读取 Skills…")} /> : null}
      {skills.data && entries.length === 0 ? <p className="empty-inline">{translate(empty)}</p> : null}
      {entries.length > 0 ? <SkillTable skills={entries} busy={busy} onToggle={(s) => void toggle(s)} onOpen={setOpen} /> : null}
    </section>
  );

  return (
    <>
      <ErrorPanel error={skills.error ?? error} />
      {section("skills-system", "系统 Skills", "管理 Agent 搜索、安装和卸载 Mod 等操作使用的内置指引。", system, "暂无系统 Skills")}
      {section(
        "skills-standalone",
        "手动安装的 Skills",
        "导入声明式 SKILL.md，为 Agent 添加操作说明。",
        standalone,
        "暂无手动安装的 Skills",
        <button type="button" className="button button-outline" disabled={!isDesktop()} onClick={() => setImporting(true)}>
          <FileUp aria-hidden />
          {translate("导入 Skill")}
        </button>,
      )}
      {open ? <SkillView skill={open} onClose={() => setOpen(null)} /> : null}
      {importing ? (
        <ImportDialog
          name={draft.name}
          markdown={draft.markdown}
          onChange={(patch) => setDraft((current) => ({ ...current, ...patch }))}
          onClose={() => setImporting(false)}
          onPlanned={(plan) => {
            setImporting(false);
            shellStore.reviewPlan(plan, () => {
              setDraft({ name: "", markdown: "" });
              void client.invalidateQueries({ queryKey: SKILLS_KEY });
            });
          }}
        />
      ) : null}
    </>
  );
}
