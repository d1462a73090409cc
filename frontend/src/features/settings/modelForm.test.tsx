import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ReasoningEffort } from "../agent";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { useCurrentLocale } from "../../shared/lib/localeSync";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { installIpc, removeIpc, type CommandHandler } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import { summarizeLevels, type AppSettings } from "./modelForm";
import { ModelServiceForm } from "./components/ModelServiceForm";

const SETTINGS: AppSettings = {
  base_url: "https://api.example.com/v1",
  models: [{ id: "alpha", display_name: "Alpha", reasoning_levels: ["low"] }],
  model: "alpha",
  api_key_ref: null,
  permission_mode: "request_approval",
  onboarding_completed: true,
};

function setup(handlers: Record<string, CommandHandler> = {}, settings: AppSettings = SETTINGS) {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    get_settings: () => settings,
    get_agent_model_metadata: () => [],
    set_settings: () => null,
    set_secret: () => null,
    ...handlers,
  });
  const rendered = renderWithClient(<Page />);
  return { ipc, ...rendered };
}

// The form and the notices, rendered again when the language changes, as the shell renders them.
function Page() {
  useCurrentLocale();
  return (
    <>
      <ModelServiceForm />
      <NoticesArea />
    </>
  );
}

const saveButton = () => screen.findByRole("button", { name: "保存设置" });
const commands = (ipc: ReturnType<typeof installIpc>) => ipc.calls.map((call) => call.command);

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  clearNoticesForTests();
});
afterEach(() => removeIpc());

describe("the reasoning level summary", () => {
  it.each<[string, ReasoningEffort[] | null, string]>([
    ["a run of three reads first → last", ["high", "xhigh", "max"], "高 → 最高"],
    ["levels apart are listed", ["low", "high"], "低, 高"],
    ["two neighbours are listed", ["low", "medium"], "低, 中"],
    ["a run and a lone level", ["none", "minimal", "low", "max"], "关闭 → 低, 最高"],
    ["no levels read as the service default", [], "服务默认"],
    ["unknown levels read as the service default", null, "服务默认"],
  ])("%s", (_name, levels, expected) => {
    expect(summarizeLevels(levels)).toBe(expected);
  });

  it("reads the levels in their fixed order whatever order they were ticked in", () => {
    expect(summarizeLevels(["max", "high", "xhigh"])).toBe("高 → 最高");
  });
});

describe("the model service form", () => {
  it.each([
    ["a name of 257 bytes", "中".repeat(85) + "ab", false],
    ["a name holding a tab", "Al\tpha", false],
    ["a name of exactly 256 bytes", "中".repeat(85) + "a", true],
  ])("checks %s", async (_name, displayName, valid) => {
    setup({}, { ...SETTINGS, models: [{ id: "alpha", display_name: displayName, reasoning_levels: [] }] });
    expect(await saveButton()).toHaveProperty("disabled", !valid);
    if (valid) expect(screen.queryByText("模型名称最多 256 字节，且不能包含控制字符。")).toBeNull();
    else expect(screen.getByText("模型名称最多 256 字节，且不能包含控制字符。")).toBeInTheDocument();
  });

  it("blocks saving two rows with one request id", async () => {
    const user = userEvent.setup();
    setup();
    await user.click(await screen.findByRole("button", { name: "手动添加" }));
    const ids = screen.getAllByRole("textbox", { name: "实际请求模型" });
    expect(ids[1]).toHaveFocus();
    await user.type(ids[1], "alpha ");
    await user.tab();
    expect(screen.getByText("实际请求模型 ID 不能重复。")).toBeInTheDocument();
    expect(await saveButton()).toBeDisabled();
  });

  it("blocks saving while a provider model is ticked but not added, and shows ids as text", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({ list_agent_models: () => ["alpha", "<b>beta</b>", "gamma"] });
    await user.type(await screen.findByLabelText("API 密钥"), "sk-typed");
    await user.click(screen.getByRole("button", { name: "获取模型列表" }));
    const list = await screen.findByRole("group", { name: "服务商模型（可多选）" });
    expect(ipc.calls.find((c) => c.command === "list_agent_models")?.args).toEqual({
      baseUrl: "https://api.example.com/v1",
      apiKey: "sk-typed",
    });
    // "alpha" is in the table already and is not offered again.
    expect(within(list).queryByText("alpha")).toBeNull();
    expect(within(list).getByText("<b>beta</b>")).toBeInTheDocument();
    expect(list.querySelector("b")).toBeNull();

    await user.click(within(list).getByRole("checkbox", { name: "<b>beta</b>" }));
    expect(await saveButton()).toBeDisabled();
    await user.click(within(list).getByRole("button", { name: "添加所选（1）" }));
    expect(await saveButton()).toBeEnabled();
    expect(screen.getAllByRole("textbox", { name: "实际请求模型" }).map((input) => (input as HTMLInputElement).value)).toEqual(["alpha", "<b>beta</b>"]);
  });

  it("words the model list's failure anew when the language changes", async () => {
    const user = userEvent.setup();
    setup({
      list_agent_models: () => {
        throw { key: "error.net", args: { detail: "connection refused" }, message: "网络错误: connection refused" };
      },
    });
    await user.click(await screen.findByRole("button", { name: "获取模型列表" }));
    expect(await screen.findByText("网络错误: connection refused。也可以手动添加模型 ID。")).toBeInTheDocument();
    act(() => void applyLocaleState({ locale: "en", effective_locale: "en" }));
    expect(await screen.findByText("Network error: connection refused. You can also add model IDs by hand.")).toBeInTheDocument();
    expect(screen.queryByText(/网络错误/)).toBeNull();
  });

  it("pages 250 provider models in three pages of 100", async () => {
    const user = userEvent.setup();
    const ids = Array.from({ length: 250 }, (_, i) => `model-${String(i).padStart(3, "0")}`);
    setup({ list_agent_models: () => ids });
    await user.click(await screen.findByRole("button", { name: "获取模型列表" }));
    const list = await screen.findByRole("group", { name: "服务商模型（可多选）" });
    expect(within(list).getByText("第 1 / 3 页，共 250 个模型")).toBeInTheDocument();
    expect(within(list).getAllByRole("checkbox")).toHaveLength(100);
    await user.click(within(list).getByRole("button", { name: "下一页模型" }));
    await user.click(within(list).getByRole("button", { name: "下一页模型" }));
    expect(within(list).getByText("第 3 / 3 页，共 250 个模型")).toBeInTheDocument();
    expect(within(list).getAllByRole("checkbox")).toHaveLength(50);
    expect(within(list).getByRole("button", { name: "下一页模型" })).toBeDisabled();
    await user.type(within(list).getByRole("textbox", { name: "搜索模型 ID" }), "MODEL-24");
    expect(within(list).getByText("第 1 / 1 页，共 10 个模型")).toBeInTheDocument();
  });

  it("stores an entered key before the settings that refer to it", async () => {
    const user = userEvent.setup();
    const { ipc, client } = setup();
    await user.type(await screen.findByLabelText("API 密钥"), "sk-new");
    await user.click(await saveButton());
    expect(await screen.findByText("模型设置已保存")).toBeInTheDocument();
    const writes = ipc.calls.filter((c) => c.command === "set_secret" || c.command === "set_settings");
    expect(writes.map((c) => c.command)).toEqual(["set_secret", "set_settings"]);
    expect(writes[0].args).toEqual({ key: "model.api_key", value: "sk-new" });
    const written = writes[1].args.settings as AppSettings;
    expect(written).toEqual({
      base_url: "https://api.example.com/v1",
      models: [{ display_name: "Alpha", id: "alpha", reasoning_levels: ["low"] }],
      model: "alpha",
      api_key_ref: "model.api_key",
      permission_mode: "request_approval",
      onboarding_completed: true,
    });
    expect(client.getQueryData(["settings"])).toEqual(written);
    expect(screen.getByLabelText("API 密钥")).toHaveValue("");
  });

  it("keeps the stored key reference and sends no secret without an entered key", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({}, { ...SETTINGS, api_key_ref: "model.api_key", permission_mode: "full_trust" });
    expect(await screen.findByPlaceholderText("已加密保存，留空保留")).toBeInTheDocument();
    expect(screen.getByText("完全信任会跳过工具确认，包括外部服务写入与发布。第三方 stdio 进程使用当前用户权限。")).toBeInTheDocument();
    await user.click(await saveButton());
    await screen.findByText("模型设置已保存");
    expect(commands(ipc)).not.toContain("set_secret");
    const written = ipc.calls.find((c) => c.command === "set_settings")?.args.settings as AppSettings;
    expect(written.api_key_ref).toBe("model.api_key");
    expect(written.permission_mode).toBe("full_trust");
  });

  it("hides the entered key in an error text", async () => {
    const user = userEvent.setup();
    setup({
      set_settings: () => {
        throw "服务拒绝了密钥 sk-leak-42（sk-leak-42 无效）";
      },
    });
    await user.type(await screen.findByLabelText("API 密钥"), "sk-leak-42");
    await user.click(await saveButton());
    expect(await screen.findByText("服务拒绝了密钥 [已隐藏]（[已隐藏] 无效）")).toBeInTheDocument();
    expect(document.body.textContent).not.toContain("sk-leak-42");
  });

  it("fills unknown levels from the metadata once when saving", async () => {
    const user = userEvent.setup();
    let reads = 0;
    const { ipc } = setup(
      {
        get_agent_model_metadata: (args) => {
          reads += 1;
          expect(args).toEqual({ baseUrl: "https://api.example.com/v1", modelIds: ["alpha", "beta"] });
          return [{ id: "beta", reasoningLevels: ["high", "xhigh", "max"] }];
        },
      },
      { ...SETTINGS, models: [{ id: "beta", display_name: "", reasoning_levels: null }, ...SETTINGS.models] },
    );
    expect(await screen.findByRole("button", { name: "高 → 最高" })).toBeInTheDocument();
    await user.click(await saveButton());
    await screen.findByText("模型设置已保存");
    const written = ipc.calls.find((c) => c.command === "set_settings")?.args.settings as AppSettings;
    expect(written.models).toEqual([
      { display_name: "beta", id: "beta", reasoning_levels: ["high", "xhigh", "max"] },
      { display_name: "Alpha", id: "alpha", reasoning_levels: ["low"] },
    ]);
    expect(reads).toBe(1);
  });

  it("puts a default model that is not listed first and makes the first row default when the default goes", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({}, { ...SETTINGS, model: "solo" });
    const ids = await screen.findAllByRole("textbox", { name: "实际请求模型" });
    expect(ids.map((input) => (input as HTMLInputElement).value)).toEqual(["solo", "alpha"]);
    expect(screen.getByRole("combobox", { name: "默认模型" })).toHaveDisplayValue("solo");
    await user.click(screen.getAllByRole("button", { name: "删除模型" })[0]);
    await user.click(await saveButton());
    await screen.findByText("模型设置已保存");
    expect((ipc.calls.find((c) => c.command === "set_settings")?.args.settings as AppSettings).model).toBe("alpha");
  });

  it("saves the order set with the arrow keys and the levels ticked in the menu", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({}, { ...SETTINGS, models: [...SETTINGS.models, { id: "beta", display_name: "Beta", reasoning_levels: [] }] });
    const handles = await screen.findAllByRole("button", { name: "拖动排序，或按 ↑ / ↓ 移动" });
    handles[0].focus();
    await user.keyboard("{ArrowDown}");
    expect(screen.getAllByRole("textbox", { name: "实际请求模型" }).map((input) => (input as HTMLInputElement).value)).toEqual(["beta", "alpha"]);
    await user.click(screen.getByRole("button", { name: "服务默认" }));
    const menu = screen.getByRole("group", { name: "启用的思考等级" });
    await user.click(within(menu).getByRole("checkbox", { name: "最高（max）" }));
    await user.click(within(menu).getByRole("checkbox", { name: "高（high）" }));
    expect(screen.getByRole("button", { name: "高, 最高" })).toBeInTheDocument();
    await user.click(await saveButton());
    await screen.findByText("模型设置已保存");
    const written = ipc.calls.find((c) => c.command === "set_settings")?.args.settings as AppSettings;
    expect(written.models).toEqual([
      { display_name: "Beta", id: "beta", reasoning_levels: ["high", "max"] },
      { display_name: "Alpha", id: "alpha", reasoning_levels: ["low"] },
    ]);
    expect(written.model).toBe("alpha");
  });

  it("starts from empty settings after a confirmation when the stored ones cannot be read", async () => {
    const user = userEvent.setup();
    const { ipc } = setup({
      get_bootstrap_state: () => ({ ...BOOTSTRAP, onboardingCompleted: true }),
      get_settings: () => {
        throw { key: "error.json", args: { detail: "settings `models`: bad" }, message: "settings `models`: bad" };
      },
    });
    expect(await screen.findByRole("alert")).toHaveTextContent("settings `models`: bad");
    await user.click(screen.getByRole("button", { name: "从空白设置开始" }));
    expect(commands(ipc)).not.toContain("set_settings");
    await user.click(screen.getByRole("button", { name: "确认从空白开始" }));
    expect(await saveButton()).toBeDisabled();
    await user.type(screen.getByLabelText("API 地址"), "https://repaired.example/v1");
    await user.click(screen.getByRole("button", { name: "手动添加" }));
    await user.type(screen.getByRole("textbox", { name: "实际请求模型" }), "fresh");
    await user.click(await saveButton());
    await screen.findByText("模型设置已保存");
    expect(ipc.calls.find((c) => c.command === "set_settings")?.args.settings).toEqual({
      base_url: "https://repaired.example/v1",
      models: [{ display_name: "fresh", id: "fresh", reasoning_levels: [] }],
      model: "fresh",
      api_key_ref: null,
      permission_mode: "request_approval",
      onboarding_completed: true,
    });
  });
});

describe("the model form in onboarding", () => {
  it("needs a default row and says so on saving", async () => {
    const user = userEvent.setup();
    let saved = 0;
    installIpc({
      get_bootstrap_state: () => BOOTSTRAP,
      get_settings: () => ({ ...SETTINGS, models: [], model: "" }),
      get_agent_model_metadata: () => [],
      set_settings: () => null,
    });
    renderWithClient(
      <>
        <ModelServiceForm onSaved={() => (saved += 1)} navigation={{ onBack: () => undefined, onSkip: () => undefined }} />
        <NoticesArea />
      </>,
    );
    const save = await screen.findByRole("button", { name: "保存并继续" });
    expect(save).toBeDisabled();
    expect(screen.getByRole("button", { name: "跳过配置" })).toBeEnabled();
    await user.click(screen.getByRole("button", { name: "手动添加" }));
    await user.type(screen.getByRole("textbox", { name: "实际请求模型" }), "m1");
    await user.click(save);
    expect(await screen.findByText("Agent 配置已保存")).toBeInTheDocument();
    await waitFor(() => expect(saved).toBe(1));
  });
});
