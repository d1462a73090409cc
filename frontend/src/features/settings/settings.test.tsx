import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { resetShellStoreForTests, shellStore } from "../../shared/stores/shellStore";
import { installIpc, removeIpc } from "../../test/ipc";
import { BOOTSTRAP, renderWithClient } from "../../test/renderShell";
import SettingsPage from "./SettingsPage";

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetShellStoreForTests();
});
afterEach(() => removeIpc());

describe("the storage card", () => {
  it("shows the data root and the error of a failed move, and reopens the guide", async () => {
    const user = userEvent.setup();
    installIpc({ get_bootstrap_state: () => ({ ...BOOTSTRAP, storageMigrationError: "目标磁盘已满" }) });
    renderWithClient(<SettingsPage />);
    const card = (await screen.findByRole("heading", { name: "存储" })).closest("section")!;
    expect(await within(card).findByText(BOOTSTRAP.dataRoot)).toBeInTheDocument();
    expect(within(card).getByText("迁移失败，仍在使用原目录。目标磁盘已满")).toBeInTheDocument();
    await user.click(within(card).getByRole("button", { name: "重新查看新手引导" }));
    expect(shellStore.get().view).toBe("onboarding");
  });

  it("offers no move without a data root", async () => {
    installIpc({ get_bootstrap_state: () => ({ ...BOOTSTRAP, dataRoot: null }) });
    renderWithClient(<SettingsPage />);
    const card = (await screen.findByRole("heading", { name: "存储" })).closest("section")!;
    expect(await within(card).findByText("未连接桌面服务")).toBeInTheDocument();
    expect(within(card).getByRole("button", { name: "更改存储目录" })).toBeDisabled();
  });
});
