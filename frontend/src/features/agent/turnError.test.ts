import { afterEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { cutTurnError, SHOWN_CHARACTERS, SHOWN_LINES, wordedTurnError } from "./turnError";

afterEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));

// A service's answer to a refused request, thousands of characters over hundreds of lines.
const body = JSON.stringify(
  { error: { type: "invalid_request_error", details: Array.from({ length: 200 }, (_, i) => `field ${i} is not allowed`) } },
  null,
  2,
);

describe("a failed turn's error", () => {
  it.each([
    ["a refusal with the service's answer", `模型服务请求失败 (HTTP 400)\n${body}`, `The model service refused the request (HTTP 400)\n${body}`],
    [
      "the plain request's note before a connection failure",
      "模型流连续中断，非流式请求未完成。\n无法连接模型服务\ncurl: (7) Failed to connect to 127.0.0.1 port 9",
      "The model stream broke off repeatedly, and the request without streaming did not complete.\nCould not connect to the model service\ncurl: (7) Failed to connect to 127.0.0.1 port 9",
    ],
    ["one line of a catalogue template", "无效输入: 请先在设置中选择模型", "Invalid input: Choose a model in Settings first."],
  ])("is worded in the page's language line by line: %s", (_name, text, english) => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(wordedTurnError(text)).toBe(english);
  });

  it("keeps the service's own lines as it sent them, in Chinese too", () => {
    applyLocaleState({ locale: "en", effective_locale: "en" });
    expect(wordedTurnError("模型服务请求失败 (HTTP 429)\n请求过于频繁")).toBe("The model service refused the request (HTTP 429)\n请求过于频繁");
  });

  it.each([
    ["a short error whole", "Network error: refused", "Network error: refused", false],
    [
      "a long answer to its first lines",
      `Refused (HTTP 400)\n${body}`,
      `Refused (HTTP 400)\n${body
        .split("\n")
        .slice(0, SHOWN_LINES - 1)
        .join("\n")}`,
      true,
    ],
    ["one very long line to its first characters", "y".repeat(5126), "y".repeat(SHOWN_CHARACTERS), true],
  ])("is cut to a readable length: %s", (_name, text, head, cut) => {
    expect(cutTurnError(text)).toEqual({ head, cut });
  });
});
