import { act, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../i18n/localeStore";
import { translate } from "../i18n/translate";
import { clearNoticesForTests, NoticesArea, notify, type NoticeTone } from "./notices";

afterEach(() => {
  clearNoticesForTests();
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
});

describe("notices area", () => {
  const tones: [NoticeTone, string][] = [
    ["success", "lucide-circle-check"],
    ["info", "lucide-info"],
    ["warning", "lucide-triangle"],
    ["error", "lucide-circle-x"],
    ["loading", "lucide-loader-circle"],
  ];

  it.each(tones)("shows a %s notice with its own icon", (tone, iconClass) => {
    const { container } = render(<NoticesArea />);
    act(() => notify(`a ${tone} notice`, tone));
    const status = within(screen.getByRole("region", { name: "通知" })).getByRole("status");
    expect(status).toHaveTextContent(`a ${tone} notice`);
    expect(status).toHaveAttribute("data-tone", tone);
    const icon = container.querySelector(".notice-icon");
    expect(icon?.getAttribute("class")).toContain(iconClass);
    expect(icon?.classList.contains("spinner")).toBe(tone === "loading");
  });

  it("takes information as the tone of a plain notice and keeps one notice on screen", () => {
    render(<NoticesArea />);
    act(() => notify("first", "error"));
    act(() => notify("second"));
    const statuses = within(screen.getByRole("region", { name: "通知" })).getAllByRole("status");
    expect(statuses).toHaveLength(1);
    expect(statuses[0]).toHaveTextContent("second");
    expect(statuses[0]).toHaveAttribute("data-tone", "info");
  });

  it("words a notice on screen anew when the language changes", () => {
    render(<NoticesArea />);
    act(() => notify(() => translate("已将「{name}」添加到游戏库", { name: "Sky Game" }), "success"));
    const status = () => within(screen.getByRole("region", { name: /通知|Notification|Benachrichtigung/ })).getByRole("status");
    expect(status()).toHaveTextContent("已将「Sky Game」添加到游戏库");
    act(() => void applyLocaleState({ locale: "en", effective_locale: "en" }));
    expect(status()).toHaveTextContent('Added "Sky Game" to the Library');
    act(() => void applyLocaleState({ locale: "de", effective_locale: "de" }));
    expect(status()).toHaveTextContent("„Sky Game“ wurde zur Bibliothek hinzugefügt");
  });
});
