// The agent's questionnaires: an approval request of the ask_user tool read as a list of
// questions, its outcome from the events that followed it, and the answer sent back.
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import { notify } from "../../shared/stores/notices";
import { isRecord, isText, payloadOf, type AgentEvent } from "./events";
import { replayConversation } from "./eventStore";
import multiSelectWords from "./multiSelectWords.json";

export interface Question {
  question: string;
  options: string[];
  multiSelect: boolean;
}

// A text, a non-empty list of texts, or null for a skipped question.
export type Answer = string | string[] | null;

export type QuestionnaireOutcome =
  { type: "answered"; answers: (Answer | undefined)[]; syncing: boolean } | { type: "skipped" } | { type: "closed"; label: string };

export interface Questionnaire {
  request: AgentEvent;
  title: string;
  structured: boolean;
  questions: Question[];
  valid: boolean;
  outcome?: QuestionnaireOutcome;
  canReanswer: boolean;
}

// Words of a question that ask for several choices; data read from the model's wording, not shown.
const MULTI_TOKENS = new Set<string>(multiSelectWords);
const TOKEN_SEPARATORS = /[\s()（）【】[\]，,。.!！?？:：;；、]+/u;

export function asksForSeveral(question: string): boolean {
  return question.split(TOKEN_SEPARATORS).some((token) => MULTI_TOKENS.has(token));
}

function readQuestion(value: unknown): Question | undefined {
  if (!isRecord(value) || !isText(value.question) || value.question.trim() === "") return undefined;
  const options = Array.isArray(value.options) ? value.options.filter((o): o is string => isText(o) && o.trim() !== "") : [];
  const multiSelect = options.length > 0 && (value.multiSelect === true || (value.multiSelect === undefined && asksForSeveral(value.question)));
  return { question: value.question, options, multiSelect };
}

// Answers this window submitted, by approval id, for as long as the page lives.
const submitted = new Map<string, Answer[]>();

export function submittedAnswers(approvalId: string): Answer[] | undefined {
  return submitted.get(approvalId);
}

export function rememberAnswers(approvalId: string, answers: Answer[]) {
  submitted.set(approvalId, answers);
}

function keptAnswer(value: unknown): Answer | undefined {
  if (value === null || isText(value)) return value;
  if (Array.isArray(value) && value.length > 0 && value.every(isText)) return value as string[];
  return undefined;
}

function outcomeOf(
  request: AgentEvent,
  milestones: readonly AgentEvent[],
  archived: boolean,
  answers: Answer[] | undefined,
): QuestionnaireOutcome | undefined {
  const p = payloadOf(request);
  const approvalId = p.approvalId;
  const toolCallId = p.toolCallId;
  const resolution = milestones.find((e) => e.kind === "approval-resolved" && payloadOf(e).approvalId === approvalId);
  const status = resolution ? payloadOf(resolution).status : undefined;
  if (status === "cancelled") return { type: "closed", label: translate("已取消或过期") };
  if (status === "rejected") return { type: "skipped" };
  const after = milestones.filter((e) => e.turnId === request.turnId && e.seq > request.seq);
  const result = after.find((e) => e.kind === "tool-result" && payloadOf(e).toolCallId === toolCallId);
  const done = after.find((e) => e.kind === "done");
  if (result) {
    const resultValue = payloadOf(result).result;
    const answer = isRecord(resultValue) ? resultValue.answer : undefined;
    if (Array.isArray(answer)) return { type: "answered", answers: answer.map(keptAnswer), syncing: false };
    if (isText(answer)) return { type: "answered", answers: [answer], syncing: false };
    if (answer === null) return { type: "skipped" };
  }
  if (status === "approved" || answers) {
    return { type: "answered", answers: answers ?? [], syncing: !result && !done };
  }
  if (done) return { type: "closed", label: payloadOf(done).status === "cancelled" ? translate("已取消") : translate("已结束") };
  if (archived) return { type: "closed", label: translate("对话已归档") };
  return undefined;
}

export function readQuestionnaire(request: AgentEvent, milestones: readonly AgentEvent[], archived: boolean, answers?: Answer[]): Questionnaire {
  const preview = payloadOf(request).preview;
  const previewRecord = isRecord(preview) ? preview : {};
  const title = isText(previewRecord.title) && previewRecord.title.trim() !== "" ? previewRecord.title : translate("Agent 等待你的回答");
  const structured = Array.isArray(previewRecord.questions);
  const elements: unknown[] = structured ? (previewRecord.questions as unknown[]) : [preview];
  const read = elements.map(readQuestion);
  const questions = read.filter((q): q is Question => q !== undefined);
  const valid = questions.length > 0 && questions.length === read.length;
  const approvalId = payloadOf(request).approvalId;
  const outcome = outcomeOf(request, milestones, archived, answers ?? (isText(approvalId) ? submitted.get(approvalId) : undefined));
  const canReanswer =
    valid &&
    !archived &&
    outcome !== undefined &&
    (outcome.type === "closed" || outcome.type === "skipped" || (outcome.type === "answered" && questions.every((_q, i) => outcome.answers[i] === null)));
  return { request, title, structured, questions, valid, outcome, canReanswer };
}

// Sends the answers through the approval. A structured questionnaire answers the JSON text of its
// list; a single question answers its text, or the JSON text of the chosen list where it allows
// several choices (the ask_user tool takes text for a single question).
export async function answerQuestionnaire(questionnaire: Questionnaire, answers: Answer[]): Promise<void> {
  const p = payloadOf(questionnaire.request);
  const conversationId = questionnaire.request.conversationId;
  let response: { approved: boolean; answer: string | null };
  if (questionnaire.structured) response = { approved: true, answer: JSON.stringify(answers) };
  else {
    const only = answers[0] ?? null;
    response = { approved: only !== null, answer: only === null ? null : Array.isArray(only) ? JSON.stringify(only) : only };
  }
  await invokeCommand("respond_approval", { conversationId, approvalId: p.approvalId, response });
  if (isText(p.approvalId)) rememberAnswers(p.approvalId, answers);
  replayConversation(conversationId, { afterPending: true }).catch((failure: unknown) => notify(() => errorText(failure), "error"));
}

// The user message of a re-answer.
export function followUpAnswerText(questionnaire: Questionnaire, answers: Answer[]): string {
  const entries = questionnaire.questions.map((q, index) => {
    const answer = answers[index] ?? null;
    const reply = answer === null ? translate("已跳过") : Array.isArray(answer) ? `\n${answer.map((a) => `- ${a}`).join("\n")}` : answer;
    return translate("{index}. {question}\n回答：{reply}", { index: String(index + 1), question: q.question, reply });
  });
  return translate("补充回答：{title}\n\n{answers}", { title: questionnaire.title, answers: entries.join("\n\n") });
}

// Only for tests.
export function clearSubmittedAnswersForTests() {
  submitted.clear();
}
