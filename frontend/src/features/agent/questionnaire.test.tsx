import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { turn } from "../../test/agentEvents";
import { installIpc, removeIpc } from "../../test/ipc";
import { resetAgentEventsForTests } from "./eventStore";
import { answerQuestionnaire, clearSubmittedAnswersForTests, followUpAnswerText, readQuestionnaire } from "./questionnaire";
import { QuestionnaireForm } from "./components/QuestionnaireForm";
import { QuestionnaireSummary } from "./components/QuestionnaireSummary";

beforeEach(() => {
  applyLocaleState({ locale: null, effective_locale: "zh-CN" });
  resetAgentEventsForTests();
  clearSubmittedAnswersForTests();
});
afterEach(() => removeIpc());

const t = turn("c1", "t1");
const ask = (preview: unknown, seq = 3) => t(seq, "approval-request", { toolCallId: "q", approvalId: "p1", title: "ask_user", preview });

describe("readQuestionnaire", () => {
  it.each([
    ["wording in full-width brackets", { question: "要安装哪些组件？（可多选）", options: ["A", "B"] }, true],
    ["wording, but multiSelect false", { question: "要安装哪些组件？（可多选）", options: ["A", "B"], multiSelect: false }, false],
    ["wording without options", { question: "要安装哪些组件？【可以多选】" }, false],
    ["the word inside a longer token", { question: "不可多选项", options: ["A"] }, false],
    ["multiSelect true", { question: "哪个？", options: ["A"], multiSelect: true }, true],
  ])("multiple choice from %s", (_name, preview, multi) => {
    const q = readQuestionnaire(ask(preview), [], false);
    expect(q.valid).toBe(true);
    expect(q.questions[0].multiSelect).toBe(multi);
  });

  it("reads a structured list, the default title, and refuses a list with an element that is no question", () => {
    const q = readQuestionnaire(ask({ questions: [{ question: "一", options: ["x", " ", 3] }, { question: "二" }] }), [], false);
    expect(q).toMatchObject({ title: "Agent 等待你的回答", structured: true, valid: true });
    expect(q.questions[0].options).toEqual(["x"]);
    expect(readQuestionnaire(ask({ questions: [{ question: "一" }, { text: "?" }] }), [], false).valid).toBe(false);
  });

  it.each([
    [
      "a rejected one is skipped and can be answered again",
      [t(4, "approval-resolved", { approvalId: "p1", status: "rejected" })],
      false,
      { type: "skipped" },
      true,
    ],
    [
      "a cancelled one is closed",
      [t(4, "approval-resolved", { approvalId: "p1", status: "cancelled" })],
      false,
      { type: "closed", label: "已取消或过期" },
      true,
    ],
    [
      "an answered list",
      [t(4, "tool-result", { toolCallId: "q", status: "done", result: { answer: ["A", ["B", "C"], 5, null] } })],
      false,
      { type: "answered", answers: ["A", ["B", "C"], undefined, null], syncing: false },
      false,
    ],
    ["a turn ended before an answer", [t(4, "done", { status: "done" })], false, { type: "closed", label: "已结束" }, true],
    ["a cancelled turn", [t(4, "done", { status: "cancelled" })], false, { type: "closed", label: "已取消" }, true],
    [
      "an approved one still syncing",
      [t(4, "approval-resolved", { approvalId: "p1", status: "approved" })],
      false,
      { type: "answered", answers: [], syncing: true },
      false,
    ],
    ["an open one in an archived conversation", [], true, { type: "closed", label: "对话已归档" }, false],
    ["an open one", [], false, undefined, false],
  ])("%s", (_name, later, archived, outcome, canReanswer) => {
    const request = ask({ question: "选哪个？", options: ["A", "B"] });
    const q = readQuestionnaire(request, [request, ...later], archived);
    expect(q.outcome).toEqual(outcome);
    expect(q.canReanswer).toBe(canReanswer);
  });
});

describe("answerQuestionnaire", () => {
  it.each([
    ["a structured list as JSON text", { questions: [{ question: "一" }, { question: "二" }] }, ["x", null], { approved: true, answer: '["x",null]' }],
    ["a single text", { question: "一" }, ["x"], { approved: true, answer: "x" }],
    [
      "a single question with several choices as JSON text",
      { question: "一（可多选）", options: ["a", "b"] },
      [["a", "b"]],
      { approved: true, answer: '["a","b"]' },
    ],
    ["a skipped single question", { question: "一" }, [null], { approved: false, answer: null }],
  ])("sends %s", async (_name, preview, answers, response) => {
    const ipc = installIpc({ respond_approval: () => null, replay_agent_events: () => [] });
    const q = readQuestionnaire(ask(preview), [], false);
    await answerQuestionnaire(q, answers);
    expect(ipc.calls[0]).toEqual({ command: "respond_approval", args: { conversationId: "c1", approvalId: "p1", response } });
    await waitFor(() => expect(ipc.calls.map((c) => c.command)).toContain("replay_agent_events"));
    // What this window sent stands until the result arrives.
    expect(readQuestionnaire(ask(preview), [], false).outcome).toEqual({ type: "answered", answers, syncing: true });
  });

  it("writes a re-answer as a follow-up message", () => {
    const q = readQuestionnaire(
      ask({ title: "安装选项", questions: [{ question: "组件？" }, { question: "版本？" }, { question: "备注？" }] }),
      [],
      false,
    );
    expect(followUpAnswerText(q, [["A", "B"], "1.2", null])).toBe(
      "补充回答：安装选项\n\n1. 组件？\n回答：\n- A\n- B\n\n2. 版本？\n回答：1.2\n\n3. 备注？\n回答：已跳过",
    );
  });
});

describe("QuestionnaireForm", () => {
  const options = Array.from({ length: 100 }, (_v, i) => `选项 ${i + 1}`);

  it("shows option 73 on page 2 again after leaving its question and coming back", async () => {
    const q = readQuestionnaire(ask({ questions: [{ question: "第一题", options }, { question: "第二题" }] }), [], false);
    render(<QuestionnaireForm questionnaire={q} onSubmit={vi.fn()} onCancel={vi.fn()} />);
    expect(screen.getByText("第 1 / 2 页，共 100 个选项")).toBeInTheDocument();
    expect(screen.queryByLabelText("选项 73")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "下一页选项" }));
    await userEvent.click(screen.getByLabelText("选项 73"));
    await userEvent.click(screen.getByRole("button", { name: "下一步" }));
    expect(screen.getByRole("heading", { name: "第二题" })).toHaveFocus();
    await userEvent.click(screen.getByRole("button", { name: "上一步" }));
    expect(screen.getByText("第 2 / 2 页，共 100 个选项")).toBeInTheDocument();
    expect(screen.getByLabelText("选项 73")).toBeChecked();
  });

  it("submits every answer, own text and skips included, and shows a failure in the form", async () => {
    const q = readQuestionnaire(
      ask({
        questions: [{ question: "组件？（可多选）", options: ["A", "B", "C"] }, { question: "备注？" }, { question: "版本？", options: ["1", "2"] }],
      }),
      [],
      false,
    );
    const onSubmit = vi
      .fn()
      .mockRejectedValueOnce({ key: "error.raw", args: { detail: "审批已过期" }, message: "审批已过期" })
      .mockResolvedValue(undefined);
    render(<QuestionnaireForm questionnaire={q} onSubmit={onSubmit} onCancel={vi.fn()} />);
    expect(screen.getByRole("button", { name: "下一步" })).toBeDisabled();
    await userEvent.click(screen.getByLabelText("C"));
    await userEvent.click(screen.getByLabelText("A"));
    await userEvent.click(screen.getByLabelText("自己填写"));
    await userEvent.type(screen.getByPlaceholderText("输入你的回答…"), "  D  ");
    expect(screen.getByText("可多选 · 已选 3 项")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "下一步" }));
    await userEvent.click(screen.getByRole("button", { name: "跳过" }));
    await userEvent.click(screen.getByLabelText("2"));
    await userEvent.click(screen.getByRole("button", { name: "提交回答" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("审批已过期");
    await userEvent.click(screen.getByRole("button", { name: "提交回答" }));
    expect(onSubmit.mock.calls).toEqual([[[["A", "C", "D"], null, "2"]], [[["A", "C", "D"], null, "2"]]]);
  });
});

describe("QuestionnaireSummary", () => {
  it("lists the answers and offers a re-answer where allowed", async () => {
    const request = ask({ questions: [{ question: "组件？" }, { question: "版本？" }] });
    const q = readQuestionnaire(request, [request, t(4, "approval-resolved", { approvalId: "p1", status: "rejected" })], false);
    const onReanswer = vi.fn();
    render(<QuestionnaireSummary questionnaire={q} onReanswer={onReanswer} />);
    expect(screen.getByText("已询问 2 个问题")).toBeInTheDocument();
    const list = screen.getByRole("list", { hidden: true });
    expect(within(list).getAllByText("已跳过")).toHaveLength(2);
    await userEvent.click(screen.getByRole("button", { name: "重新回答" }));
    expect(onReanswer).toHaveBeenCalled();
  });
});
