// The form in which the user answers the agent's questions, one question at a time.
import { Check, ChevronRight, ClipboardList, Square } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { ErrorPanel, Spinner, withKoreanWords } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import type { Answer, Question, Questionnaire } from "../questionnaire";

export const OPTION_PAGE = 50;

interface Choice {
  options: number[];
  own: boolean;
  text: string;
}

const emptyChoice = (): Choice => ({ options: [], own: false, text: "" });

// The answer of one question from its choices: the chosen options in list order, then the
// trimmed own text unless it repeats a chosen option.
export function answerOf(question: Question, choice: Choice): Answer | undefined {
  const chosen = question.options.filter((_o, i) => choice.options.includes(i));
  const ownText = choice.text.trim();
  const useOwn = question.options.length === 0 || choice.own;
  if (useOwn && ownText !== "" && !chosen.includes(ownText)) chosen.push(ownText);
  if (chosen.length === 0) return undefined;
  return question.multiSelect ? chosen : chosen[0];
}

export function QuestionnaireForm({
  questionnaire,
  disabled,
  onSubmit,
  onCancel,
}: {
  questionnaire: Questionnaire;
  disabled?: boolean;
  onSubmit: (answers: Answer[]) => Promise<void>;
  onCancel: () => void;
}) {
  const { questions } = questionnaire;
  const reanswer = questionnaire.outcome !== undefined;
  const [index, setIndex] = useState(0);
  const [choices, setChoices] = useState<Choice[]>(() => questions.map(emptyChoice));
  const [page, setPage] = useState(0);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const scrollArea = useRef<HTMLDivElement>(null);
  const submittingRef = useRef(false);

  // An invalid questionnaire is never shown as a form; keep the hooks' order all the same.
  const question: Question = questions[index] ?? { question: "", options: [], multiSelect: false };
  const choice = choices[index] ?? emptyChoice();
  const pages = Math.max(1, Math.ceil(question.options.length / OPTION_PAGE));
  const answer = answerOf(question, choice);
  const last = index === questions.length - 1;
  const locked = disabled || submitting;

  useEffect(() => {
    heading.current?.focus();
    if (scrollArea.current) scrollArea.current.scrollTop = 0;
  }, [index]);

  const update = (patch: Partial<Choice>) => setChoices((all) => all.map((c, i) => (i === index ? { ...c, ...patch } : c)));

  const goTo = (next: number, current: Choice[] = choices) => {
    setIndex(next);
    const first = current[next]?.options.length ? Math.min(...current[next].options) : 0;
    setPage(Math.floor(first / OPTION_PAGE));
  };

  const submit = async (all: Choice[]) => {
    if (submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError(null);
    try {
      await onSubmit(questions.map((q, i) => answerOf(q, all[i] ?? emptyChoice()) ?? null));
    } catch (failure) {
      setError(failure);
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  const skip = () => {
    const cleared = choices.map((c, i) => (i === index ? emptyChoice() : c));
    setChoices(cleared);
    if (last) void submit(cleared);
    else goTo(index + 1, cleared);
  };

  const toggleOption = (optionIndex: number) => {
    if (question.multiSelect) {
      const has = choice.options.includes(optionIndex);
      update({ options: has ? choice.options.filter((o) => o !== optionIndex) : [...choice.options, optionIndex] });
    } else update({ options: [optionIndex], own: false });
  };

  const pageOptions = question.options.slice(page * OPTION_PAGE, (page + 1) * OPTION_PAGE);
  const selectedCount = choice.options.length + (choice.own ? 1 : 0);
  const showText = question.options.length === 0 || choice.own;
  const inputType = question.multiSelect ? "checkbox" : "radio";
  const groupName = `questionnaire-${String(questionnaire.request.seq)}-${index}`;

  return (
    <section className="card questionnaire-form" aria-label={questionnaire.title}>
      <div className="questionnaire-head">
        <ClipboardList aria-hidden />
        <h3 className="card-title value-text">{withKoreanWords(questionnaire.title)}</h3>
      </div>
      {reanswer ? <p className="card-description">{translate("回答将作为新消息发送到当前对话。")}</p> : null}
      <fieldset disabled={locked} className="questionnaire-body">
        <div ref={scrollArea} className="questionnaire-scroll">
          <h4 ref={heading} tabIndex={-1} className="questionnaire-question">
            {withKoreanWords(question.question)}
          </h4>
          <p className="questionnaire-position">
            <span aria-hidden>{`${index + 1} / ${questions.length}`}</span>
            <span className="sr-only">{translate("第 {value1} 题，共 {length} 题", { value1: index + 1, length: questions.length })}</span>
          </p>
          {question.options.length > 0 ? (
            <div role="group" aria-label={question.question} className="questionnaire-options">
              {pageOptions.map((option, i) => {
                const optionIndex = page * OPTION_PAGE + i;
                return (
                  <label key={optionIndex} className="questionnaire-option">
                    <input type={inputType} name={groupName} checked={choice.options.includes(optionIndex)} onChange={() => toggleOption(optionIndex)} />
                    <span>{option}</span>
                  </label>
                );
              })}
              <label className="questionnaire-option">
                <input
                  type={inputType}
                  name={groupName}
                  checked={choice.own}
                  onChange={() => (question.multiSelect ? update({ own: !choice.own }) : update({ own: true, options: [] }))}
                />
                <span>{translate("自己填写")}</span>
              </label>
            </div>
          ) : null}
          {pages > 1 ? (
            <div className="questionnaire-pages">
              <button type="button" className="button button-ghost" disabled={page === 0} onClick={() => setPage(page - 1)}>
                {translate("上一页选项")}
              </button>
              <span>
                {translate("第 {value1} / {optionPages} 页，共 {length} 个选项", {
                  value1: page + 1,
                  optionPages: pages,
                  length: question.options.length,
                })}
              </span>
              <button type="button" className="button button-ghost" disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
                {translate("下一页选项")}
              </button>
            </div>
          ) : null}
          {question.multiSelect ? <p className="questionnaire-count">{translate("可多选 · 已选 {length} 项", { length: selectedCount })}</p> : null}
          {showText ? (
            <label className="questionnaire-text">
              <span>{translate("填写回答")}</span>
              <textarea
                rows={3}
                placeholder={translate("输入你的回答…")}
                value={choice.text}
                onChange={(e) => update({ text: e.target.value, ...(question.options.length === 0 ? { own: true } : {}) })}
              />
            </label>
          ) : null}
        </div>
      </fieldset>
      <ErrorPanel error={error} />
      <div className="card-actions questionnaire-actions">
        {reanswer ? (
          <button type="button" className="button button-ghost" disabled={submitting} onClick={onCancel}>
            {translate("取消重新回答")}
          </button>
        ) : (
          <button type="button" className="button button-ghost" disabled={submitting} onClick={onCancel}>
            <Square aria-hidden />
            {translate("停止生成")}
          </button>
        )}
        {index > 0 ? (
          <button type="button" className="button button-outline" disabled={locked} onClick={() => goTo(index - 1)}>
            {translate("上一步")}
          </button>
        ) : null}
        <button type="button" className="button button-outline" disabled={locked} onClick={skip}>
          {translate("跳过")}
        </button>
        {last ? (
          <button type="button" className="button button-primary" disabled={locked || answer === undefined} onClick={() => void submit(choices)}>
            {submitting ? <Spinner /> : <Check aria-hidden />}
            {translate("提交回答")}
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={locked || answer === undefined} onClick={() => goTo(index + 1)}>
            {translate("下一步")}
            <ChevronRight aria-hidden />
          </button>
        )}
      </div>
    </section>
  );
}
