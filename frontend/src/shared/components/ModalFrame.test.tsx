import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../../test/ipc";
import { ModalFrame } from "./ModalFrame";

// A dialog whose action is held until the test settles it, and which stays open after it, as a
// dialog that shows its outcome does.
function HeldDialog({ work, onClose }: { work: () => Promise<void>; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const run = async () => {
    setBusy(true);
    setFailed(false);
    try {
      await work();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <ModalFrame title="Held" onClose={onClose} busy={busy ? "正在保存…" : null} failed={failed}>
      <button type="button" onClick={() => void run()}>
        run
      </button>
    </ModalFrame>
  );
}

describe("a dialog's close while its action runs", () => {
  it("closes through its control and Escape while nothing runs", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(<HeldDialog work={() => Promise.resolve()} onClose={onClose} />);
    await user.click(screen.getByRole("button", { name: "关闭" }));
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it.each([
    { outcome: "ends well", settle: (held: ReturnType<typeof deferred<void>>) => held.resolve(), closed: 1 },
    { outcome: "fails", settle: (held: ReturnType<typeof deferred<void>>) => held.reject(new Error("no")), closed: 0 },
  ])("shows the close unavailable with its reason, and takes an Escape once the action $outcome", async ({ settle, closed }) => {
    const user = userEvent.setup();
    const held = deferred<void>();
    const onClose = vi.fn();
    render(<HeldDialog work={() => held.promise} onClose={onClose} />);
    await user.click(screen.getByRole("button", { name: "run" }));
    const closeControl = screen.getByRole("button", { name: "关闭" });
    expect(closeControl).toBeDisabled();
    expect(closeControl).toHaveAccessibleDescription("正在保存…");
    expect(closeControl).toHaveAttribute("title", "正在保存…");
    expect(screen.getByRole("dialog")).toHaveAttribute("aria-busy", "true");
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => settle(held));
    expect(onClose).toHaveBeenCalledTimes(closed);
    expect(screen.getByRole("button", { name: "关闭" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "关闭" })).not.toHaveAttribute("title");
  });
});
