import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PlanReviewDialog } from "../../shared/components/PlanReviewDialog";
import type { FilePlan } from "../../shared/records/plans";
import { TEXT_DOCUMENTS } from "../../shared/i18n/catalogs";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { renderWithClient } from "../../test/renderShell";
import { SkillsTab, SYSTEM_SKILL_TITLES, type SkillEntry } from "./components/SkillsTab";

const PLAN = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../../../tests/fixtures/file_plan/overwrite_and_add.json"), "utf8")) as FilePlan;
const SYSTEM_SKILLS_SOURCE = path.resolve(__dirname, "../../../../src/model/system_skills/system_skills.cpp");

const SEARCH_DESCRIPTION = "用公开关键词查找游戏、模组和加载器资料，核对搜索证据与适用版本。";
const skill = (name: string, extra: Partial<SkillEntry> = {}): SkillEntry => ({
  name,
  kind: "system",
  description: "",
  issues: [],
  valid: true,
  enabled: true,
  ...extra,
});

function setup(skills: SkillEntry[], handlers: Record<string, CommandHandler> = {}) {
  const ipc = installIpc({
    list_skills: () => skills,
    set_skill_enabled: (args) => {
      const entry = skills.find((s) => s.name === args.name)!;
      entry.enabled = args.enabled as boolean;
      return entry;
    },
    apply_plan: () => null,
    ...handlers,
  });
  const rendered = renderWithClient(
    <>
      <SkillsTab />
      <PlanReviewDialog />
      <NoticesArea />
    </>,
  );
  return { ipc, ...rendered };
}

const section = async (title: string) => (await screen.findByRole("heading", { name: title })).closest("section")!;
const count = (ipc: ReturnType<typeof installIpc>, command: string) => ipc.calls.filter((c) => c.command === command).length;

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
  clearNoticesForTests();
});
afterEach(() => removeIpc());

describe("the skill lists", () => {
  it("titles the system skills, lists the standalone ones apart, and shows states and issues", async () => {
    setup([
      skill("system-web-search", { description: SEARCH_DESCRIPTION }),
      skill("system-mod-organize", { enabled: false }),
      skill("lantern-notes", {
        kind: "standalone",
        description: "<b>笔记</b>",
        valid: false,
        enabled: false,
        issues: ["独立 Skill 缺少匹配的已提交部署"],
      }),
    ]);
    const system = await section("系统 Skills");
    expect(await within(system).findByText("联网搜索")).toBeInTheDocument();
    expect(within(system).getByText("安装后整理 Mod")).toBeInTheDocument();
    expect(within(system).getAllByText("系统内置")).toHaveLength(2);
    expect(within(system).getByRole("switch", { name: "启用 安装后整理 Mod" })).toHaveAttribute("aria-checked", "false");
    const standalone = await section("手动安装的 Skills");
    expect(within(standalone).getByText("lantern-notes")).toBeInTheDocument();
    expect(within(standalone).getByText("<b>笔记</b>")).toBeInTheDocument();
    expect(within(standalone).getByText("手动安装")).toBeInTheDocument();
    expect(within(standalone).getByText("不可用")).toBeInTheDocument();
    expect(within(standalone).getByText("独立 Skill 缺少匹配的已提交部署")).toBeInTheDocument();
    // An invalid skill that is off cannot be switched on, nor opened.
    expect(within(standalone).getByRole("switch", { name: "启用 lantern-notes" })).toBeDisabled();
    expect(within(standalone).queryByRole("button", { name: "lantern-notes" })).toBeNull();
  });

  it("says when a list is empty", async () => {
    setup([]);
    expect(await screen.findByText("暂无系统 Skills")).toBeInTheDocument();
    expect(screen.getByText("暂无手动安装的 Skills")).toBeInTheDocument();
  });

  it("shows a system skill's description in the user's language", async () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    setup([skill("system-web-search", { description: SEARCH_DESCRIPTION })]);
    expect(await screen.findByText("Web search")).toBeInTheDocument();
    expect(screen.getByText(TEXT_DOCUMENTS.en[SEARCH_DESCRIPTION])).toBeInTheDocument();
  });

  it("has a title for each of the seven system skills and every built-in description in all languages", () => {
    const source = fs.readFileSync(SYSTEM_SKILLS_SOURCE, "utf8");
    const declared = Array.from(source.matchAll(/SystemSkill\{\s*(?:"([^"]+)"|kOrganizeSkillName),\s*"([^"]+)"/g), (m) => ({
      name: m[1] ?? "system-mod-organize",
      description: m[2],
    }));
    expect(declared.map((d) => d.name).sort()).toEqual(Object.keys(SYSTEM_SKILL_TITLES).sort());
    for (const [locale, document] of Object.entries(TEXT_DOCUMENTS)) {
      for (const { description } of declared) expect(document[description], `${locale}: ${description}`).toBeTruthy();
    }
  });
});

describe("the switch", () => {
  it("switches a skill and reads the list again", async () => {
    const user = userEvent.setup();
    const { ipc } = setup([skill("system-mod-install")]);
    const toggle = await screen.findByRole("switch", { name: "启用 安装 Mod" });
    await user.click(toggle);
    await waitFor(() => expect(toggle).toHaveAttribute("aria-checked", "false"));
    expect(ipc.calls.find((c) => c.command === "set_skill_enabled")!.args).toEqual({ name: "system-mod-install", enabled: false });
    expect(count(ipc, "list_skills")).toBe(2);
  });

  it("shows a refused switch and keeps the state", async () => {
    const user = userEvent.setup();
    setup([skill("system-mod-install")], {
      set_skill_enabled: () => {
        throw { key: "error.raw", args: {}, message: "Skill 来源在切换时已改变" };
      },
    });
    const toggle = await screen.findByRole("switch", { name: "启用 安装 Mod" });
    await user.click(toggle);
    expect(await screen.findByText("Skill 来源在切换时已改变")).toBeInTheDocument();
    expect(toggle).toHaveAttribute("aria-checked", "true");
  });
});

describe("a skill's text", () => {
  it("opens a skill in the Markdown view with raw HTML as text", async () => {
    const user = userEvent.setup();
    setup([skill("system-mod-install")], {
      get_skill: () => ({ skill: skill("system-mod-install"), markdown: "# 安装步骤\n\n<img src=x onerror=alert(1)>" }),
    });
    await user.click(await screen.findByRole("button", { name: "安装 Mod" }));
    const dialog = await screen.findByRole("dialog", { name: "安装 Mod" });
    expect(await within(dialog).findByRole("heading", { name: "安装步骤" })).toBeInTheDocument();
    expect(within(dialog).getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(document.querySelector("img")).toBeNull();
    // A system skill cannot be uninstalled.
    expect(within(dialog).queryByRole("button", { name: /预览卸载/ })).toBeNull();
  });

  it("sends a standalone skill's uninstall plan to review and refreshes the lists once applied", async () => {
    const user = userEvent.setup();
    const { ipc, client } = setup([skill("my-notes", { kind: "standalone", description: "notes" })], {
      get_skill: () => ({ skill: skill("my-notes", { kind: "standalone" }), markdown: "notes" }),
      plan_uninstall_skill: () => ({ name: "my-notes", action: "uninstall", plan: PLAN }),
    });
    client.setQueryData(["trash"], []);
    await user.click(await screen.findByRole("button", { name: "my-notes" }));
    await user.click(await screen.findByRole("button", { name: "预览卸载 Skill my-notes" }));
    const review = await screen.findByRole("dialog", { name: "确认文件变更" });
    expect(ipc.calls.find((c) => c.command === "plan_uninstall_skill")!.args).toEqual({ name: "my-notes" });
    await user.click(within(review).getByRole("button", { name: "批准并执行" }));
    await waitFor(() => expect(shellStore.get().planReview).toBeNull());
    expect(ipc.calls.find((c) => c.command === "apply_plan")!.args).toEqual({ planId: PLAN.id });
    expect(client.getQueryState(["trash"])!.isInvalidated).toBe(true);
    await waitFor(() => expect(count(ipc, "list_skills")).toBeGreaterThanOrEqual(2));
  });
});

describe("importing a skill", () => {
  const MARKDOWN = "---\nname: my-notes\ndescription: 笔记\n---\n\n正文";

  it("previews the file plan, sends it to review and clears the fields once applied", async () => {
    const user = userEvent.setup();
    const { ipc } = setup([], { plan_install_skill: () => ({ name: "my-notes", action: "install", plan: PLAN }) });
    await user.click(await screen.findByRole("button", { name: "导入 Skill" }));
    let dialog = await screen.findByRole("dialog", { name: "导入声明式 Skill" });
    await user.type(within(dialog).getByPlaceholderText("my-game-guide"), "my-notes");
    await user.click(within(dialog).getByLabelText("SKILL.md"));
    await user.paste(MARKDOWN);
    await user.click(within(dialog).getByRole("button", { name: "预览文件计划" }));
    const review = await screen.findByRole("dialog", { name: "确认文件变更" });
    expect(ipc.calls.find((c) => c.command === "plan_install_skill")!.args).toEqual({ name: "my-notes", markdown: MARKDOWN });
    await user.click(within(review).getByRole("button", { name: "批准并执行" }));
    await waitFor(() => expect(shellStore.get().planReview).toBeNull());
    await user.click(screen.getByRole("button", { name: "导入 Skill" }));
    dialog = await screen.findByRole("dialog", { name: "导入声明式 Skill" });
    expect(within(dialog).getByPlaceholderText("my-game-guide")).toHaveValue("");
    expect(within(dialog).getByLabelText("SKILL.md")).toHaveValue("");
  });

  it("keeps the fields and shows a refused plan", async () => {
    const user = userEvent.setup();
    setup([], {
      plan_install_skill: () => {
        throw { key: "error.conflict", args: { detail: "不接管未通过此工作流登记的既有文件" }, message: "不接管未通过此工作流登记的既有文件" };
      },
    });
    await user.click(await screen.findByRole("button", { name: "导入 Skill" }));
    const dialog = await screen.findByRole("dialog", { name: "导入声明式 Skill" });
    await user.type(within(dialog).getByPlaceholderText("my-game-guide"), "my-notes");
    await user.click(within(dialog).getByLabelText("SKILL.md"));
    await user.paste(MARKDOWN);
    await user.click(within(dialog).getByRole("button", { name: "预览文件计划" }));
    expect(await within(dialog).findByText(/不接管未通过此工作流登记的既有文件/)).toBeInTheDocument();
    expect(within(dialog).getByPlaceholderText("my-game-guide")).toHaveValue("my-notes");
    expect(shellStore.get().planReview).toBeNull();
  });
});
