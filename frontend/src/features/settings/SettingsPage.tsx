import { useState } from "react";
import { PageContainer, PageHeader } from "../../shared/components/widgets";
import { useLocaleSaver, useLocaleState } from "../../shared/lib/localeSync";
import { nativeLocaleName, SUPPORTED_LOCALES, type LocaleCode } from "../../shared/i18n/locales";
import { translate } from "../../shared/i18n/translate";
import { McpToolPanel } from "./components/McpToolPanel";
import { ModelServiceForm } from "./components/ModelServiceForm";
import { StoragePanel } from "./components/StoragePanel";
import { shellStore, useShell } from "../../shared/stores/shellStore";
import { SkillsTab } from "./components/SkillsTab";
import { UpdateCard } from "./components/UpdateCard";
import "./settings.css";

type Tab = "appearance" | "model" | "mcp" | "skills";
const TABS: { id: Tab; label: string }[] = [
  { id: "appearance", label: "外观与存储" },
  { id: "model", label: "AI 与模型" },
  { id: "mcp", label: "工具" },
  { id: "skills", label: "Skills" },
];

export function ThemeToggle() {
  const theme = useShell((s) => s.theme);
  return (
    <div role="group" aria-label={translate("主题")} className="segmented">
      <button type="button" aria-pressed={theme === "light"} onClick={() => theme !== "light" && shellStore.toggleTheme()}>
        {translate("亮色")}
      </button>
      <button type="button" aria-pressed={theme === "dark"} onClick={() => theme !== "dark" && shellStore.toggleTheme()}>
        {translate("暗色")}
      </button>
    </div>
  );
}

export function LanguageSelect() {
  const state = useLocaleState();
  const { save, pending, error } = useLocaleSaver();
  const follow =
    state.locale === null ? translate("跟随系统（{language}）", { language: nativeLocaleName(state.effective_locale) }) : translate("跟随系统");
  return (
    <div className="field">
      <label htmlFor="app-language" className="field-label">
        {translate("语言")}
      </label>
      <select
        id="app-language"
        className="select"
        value={state.locale ?? ""}
        disabled={pending}
        // The back end decides which codes it accepts; its refusal is shown below.
        onChange={(event) => save((event.target.value || null) as LocaleCode | null)}
      >
        <option value="">{follow}</option>
        {SUPPORTED_LOCALES.map((l) => (
          <option key={l.code} value={l.code} lang={l.code}>
            {l.name}
          </option>
        ))}
      </select>
      <p className="field-help">{translate("用于界面和今后安装的 Mod 名称与标签。")}</p>
      {error ? (
        <p role="alert" className="field-error">
          {error}
        </p>
      ) : null}
    </div>
  );
}

function AppearanceCard() {
  return (
    <section className="card" aria-labelledby="appearance-title">
      <h2 id="appearance-title" className="card-title">
        {translate("外观")}
      </h2>
      <p className="card-description">{translate("设置本机的主题和界面语言。")}</p>
      <div className="field">
        <span className="field-label">{translate("主题")}</span>
        <ThemeToggle />
      </div>
      <LanguageSelect />
    </section>
  );
}

function StorageCard() {
  return (
    <section className="card" aria-labelledby="storage-title">
      <h2 id="storage-title" className="card-title">
        {translate("存储")}
      </h2>
      <p className="card-description">{translate("管理器数据（数据库、快照、回收站、下载）所在目录。")}</p>
      <StoragePanel
        renderExtraActions={(disabled) => (
          <button type="button" className="button button-ghost" disabled={disabled} onClick={() => shellStore.navigate("onboarding")}>
            {translate("重新查看新手引导")}
          </button>
        )}
      />
    </section>
  );
}

function ModelCard() {
  return (
    <section className="card" aria-labelledby="model-title">
      <h2 id="model-title" className="card-title">
        {translate("模型服务")}
      </h2>
      <p className="card-description">{translate("配置 Agent 使用的模型服务、密钥与默认权限策略。")}</p>
      <ModelServiceForm />
    </section>
  );
}

export default function SettingsPage() {
  const [tab, setTab] = useState<Tab>("appearance");
  return (
    <PageContainer>
      <PageHeader title={translate("设置")} subtitle={translate("模型、工具、Skills 与外观")} />
      <div role="tablist" className="tabs">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} className="tab" onClick={() => setTab(t.id)}>
            {translate(t.label)}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="tab-panel">
        {tab === "appearance" ? (
          <>
            <AppearanceCard />
            <StorageCard />
            <UpdateCard />
          </>
        ) : null}
        {tab === "model" ? <ModelCard /> : null}
        {tab === "mcp" ? <McpToolPanel /> : null}
        {tab === "skills" ? <SkillsTab /> : null}
      </div>
    </PageContainer>
  );
}
