import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { CoverImage } from "./CoverImage";
import { ModalFrame } from "./ModalFrame";
import { ErrorPanel, IconButton, MonoText, ToneBadge, useChangedSinceMount, withKoreanWords } from "./widgets";

describe("widgets", () => {
  it("ErrorPanel shows nothing without an error and the error's text otherwise", () => {
    const { container, rerender } = render(<ErrorPanel error={null} />);
    expect(container).toBeEmptyDOMElement();
    rerender(<ErrorPanel error={{ key: "error.unknown", args: {}, message: "x" }} />);
    expect(screen.getByRole("alert")).toHaveTextContent("未知错误");
  });

  it.each([
    ["success", "badge-success"],
    ["warning", "badge-warning"],
    ["error", "badge-danger"],
    ["danger", "badge-danger"],
    ["neutral", "badge-neutral"],
    ["something else", "badge-neutral"],
  ])("ToneBadge %s", (tone, style) => {
    render(<ToneBadge tone={tone}>t</ToneBadge>);
    expect(screen.getByText("t")).toHaveClass(style);
  });

  it.each([
    ["a POSIX path", "/mnt/second/Games/HighResolution", ["/", "mnt/", "second/", "Games/", "HighResolution"]],
    ["a Windows path", "C:\\Games\\Mods\\a.esp", ["C:\\", "Games\\", "Mods\\", "a.esp"]],
    ["a name without separators", "HighResolutionTextures", ["HighResolutionTextures"]],
  ])("MonoText lets %s break after each separator and keeps its text", (_case, text, pieces) => {
    const { container } = render(<MonoText>{text}</MonoText>);
    const span = container.querySelector(".mono")!;
    expect(span.textContent).toBe(text);
    expect([...span.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent)).toEqual(pieces);
    expect(span.querySelectorAll("wbr")).toHaveLength(pieces.length - 1);
  });

  it.each([
    ["a Korean name", "영원의 왕국 연대기", ["영원의 왕국 연대기"]],
    ["Korean between Latin words", "Dragon 영원의 왕국, Deluxe", ["영원의 왕국"]],
    ["Korean after Thai", "ตำนานแห่งมงกุฎ 영원의", ["영원의"]],
    ["a Chinese name", "星辰大海远征记", []],
    ["a Korean folder of a path", "/mnt/영원의 왕국/Data", ["영원의 왕국"]],
  ])("marks only the Korean runs of %s as Korean, the text unchanged", (_case, text, runs) => {
    const { container } = render(<span data-testid="value">{text.startsWith("/") ? <MonoText>{text}</MonoText> : withKoreanWords(text)}</span>);
    expect(container.textContent).toBe(text);
    expect([...container.querySelectorAll('[lang="ko"]')].map((run) => run.textContent)).toEqual(runs);
  });

  it("IconButton is named by its tooltip text", async () => {
    render(<IconButton label="刷新" icon={<span />} />);
    const button = screen.getByRole("button", { name: "刷新" });
    await userEvent.hover(button);
    expect(await screen.findByRole("tooltip")).toHaveTextContent("刷新");
  });

  it("ModalFrame closes by its control and Escape, not by a press outside, and repeats the title for screen readers", async () => {
    const onClose = vi.fn();
    render(
      <div data-testid="outside">
        <ModalFrame title="标题" onClose={onClose}>
          body
        </ModalFrame>
      </div>,
    );
    expect(screen.getByRole("dialog", { name: "标题" })).toHaveAccessibleDescription("标题");
    await userEvent.click(document.querySelector(".modal-overlay")!);
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.keyboard("{Escape}");
    await userEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("CoverImage shows an accepted address without a referrer and refuses others", () => {
    const { rerender } = render(<CoverImage name="Skyrim" url="https://cdn.example.com/a.png" />);
    const image = screen.getByRole("img", { name: "Skyrim的游戏封面" });
    expect(image).toHaveAttribute("referrerpolicy", "no-referrer");
    expect(image).toHaveAttribute("loading", "lazy");
    rerender(<CoverImage name="Skyrim" url="http://cdn.example.com/a.png" />);
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByText("无游戏封面")).toBeInTheDocument();
  });

  it("useChangedSinceMount turns true once the value differs from its first value and stays so", () => {
    function Probe({ value }: { value: number }) {
      return <span>{String(useChangedSinceMount(value))}</span>;
    }
    const { rerender } = render(<Probe value={1} />);
    expect(screen.getByText("false")).toBeInTheDocument();
    rerender(<Probe value={2} />);
    expect(screen.getByText("true")).toBeInTheDocument();
    rerender(<Probe value={1} />);
    expect(screen.getByText("true")).toBeInTheDocument();
  });
});
