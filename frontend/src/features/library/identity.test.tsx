import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { clearNoticesForTests, NoticesArea } from "../../shared/stores/notices";
import { installIpc, removeIpc } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import { IdentityDialog } from "./IdentityDialog";

const PREVIEW = {
  rootPath: "/games/Harbor",
  fingerprint: "fp1",
  suggestedQuery: "Harbor game",
  signals: ["Harbor"],
  warnings: ["<b>local</b> warning"],
};

const SEARCH = {
  id: "search1",
  status: "available",
  message: "",
  candidates: [{ name: "Quiet Harbor", title: "Quiet Harbor <script>", url: "https://example.org/h", snippet: "<img src=x onerror=alert(1)>" }],
};

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  clearNoticesForTests();
});
afterEach(() => removeIpc());

function setup() {
  const ipc = installIpc({
    get_bootstrap_state: () => BOOTSTRAP,
    preview_game_identity: () => PREVIEW,
    search_game_identity: () => SEARCH,
    confirm_game_identity: (args) => ({ id: "g9", name: args.name, rootPath: "/games/Harbor" }),
  });
  const onAdded = vi.fn();
  const onClose = vi.fn();
  const view = renderWithClient(
    <>
      <IdentityDialog directory="/games/Harbor" onAdded={onAdded} onClose={onClose} />
      <NoticesArea />
    </>,
  );
  return { ipc, onAdded, onClose, ...view };
}

const SEARCH_CONSENT = "我已核对搜索词不含本机路径、密钥或私人信息，同意将其发送给 Bing。";
const ADD_CONSENT = "我已核对候选，确认将此目录添加到游戏管理器。不自动关联适配包或执行安装。";

describe("the online identification dialog", () => {
  it("searches only with the consent, which an edited query takes back", async () => {
    const user = userEvent.setup();
    const { ipc } = setup();
    const query = await screen.findByRole("textbox", { name: "公开搜索词" });
    expect(query).toHaveValue("Harbor game");
    expect(screen.getByRole("button", { name: "搜索候选" })).toBeDisabled();
    await user.click(screen.getByRole("checkbox", { name: SEARCH_CONSENT }));
    expect(screen.getByRole("button", { name: "搜索候选" })).toBeEnabled();
    await user.type(query, "!");
    expect(screen.getByRole("checkbox", { name: SEARCH_CONSENT })).not.toBeChecked();
    expect(screen.getByRole("button", { name: "搜索候选" })).toBeDisabled();
    await user.click(screen.getByRole("checkbox", { name: SEARCH_CONSENT }));
    await user.click(screen.getByRole("button", { name: "搜索候选" }));
    await screen.findByText("网络候选");
    expect(ipc.calls.find((c) => c.command === "search_game_identity")?.args).toEqual({
      directory: "/games/Harbor",
      expectedFingerprint: "fp1",
      publicQuery: "Harbor game!",
      confirmation: "SEARCH_GAME_IDENTITY",
    });
    expect(screen.getByRole("checkbox", { name: SEARCH_CONSENT })).not.toBeChecked();
  });

  it("adds the chosen candidate after the second consent, with outside texts set as text", async () => {
    const user = userEvent.setup();
    const { ipc, onAdded, onClose, container } = setup();
    await user.click(await screen.findByRole("checkbox", { name: SEARCH_CONSENT }));
    await user.click(screen.getByRole("button", { name: "搜索候选" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(within(dialog).getByText("<b>local</b> warning")).toBeInTheDocument();
    expect(container.ownerDocument.querySelector("[role=dialog] img, [role=dialog] script")).toBeNull();
    await user.click(screen.getByRole("radio", { name: "Quiet Harbor <script>" }));
    expect(screen.getByRole("textbox", { name: "确认的游戏名称" })).toHaveValue("Quiet Harbor");
    expect(screen.getByRole("button", { name: "添加" })).toBeDisabled();
    await user.click(screen.getByRole("checkbox", { name: ADD_CONSENT }));
    await user.click(screen.getByRole("button", { name: "添加" }));
    await screen.findByText("已将「Quiet Harbor」添加到游戏库");
    expect(ipc.calls.find((c) => c.command === "confirm_game_identity")?.args).toEqual({
      searchId: "search1",
      candidateIndex: 0,
      name: "Quiet Harbor",
      confirmation: "CONFIRM_GAME_IDENTITY",
    });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onAdded).toHaveBeenCalledWith(expect.objectContaining({ id: "g9" }));
  });
});
