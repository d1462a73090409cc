// The collapsed record of a questionnaire that has an outcome.
import { ClipboardList } from "lucide-react";
import { withKoreanWords } from "../../../shared/components/widgets";
import { translate } from "../../../shared/i18n/translate";
import type { Questionnaire } from "../questionnaire";

function answerView(questionnaire: Questionnaire, index: number) {
  const outcome = questionnaire.outcome!;
  if (outcome.type === "closed") return <span>{translate("未回答")}</span>;
  if (outcome.type === "skipped") return <span>{translate("已跳过")}</span>;
  const answer = outcome.answers[index];
  if (answer === undefined) return <span>{outcome.syncing ? translate("正在同步回答…") : translate("无可用回答记录")}</span>;
  if (answer === null) return <span>{translate("已跳过")}</span>;
  if (Array.isArray(answer)) {
    return (
      <ul>
        {answer.map((item, i) => (
          <li key={i}>{item}</li>
        ))}
      </ul>
    );
  }
  return <span>{answer}</span>;
}

export function QuestionnaireSummary({
  questionnaire,
  onReanswer,
  disabled,
}: {
  questionnaire: Questionnaire;
  onReanswer?: () => void;
  disabled?: boolean;
}) {
  const { outcome, questions } = questionnaire;
  if (!outcome || questions.length === 0) return null;
  return (
    <div className="questionnaire-summary">
      <details>
        <summary>
          <ClipboardList aria-hidden />
          <span>{translate("已询问 {count} 个问题", { count: questions.length })}</span>
          {outcome.type === "closed" ? <span className="badge badge-neutral value-text">{withKoreanWords(outcome.label)}</span> : null}
        </summary>
        <ol>
          {questions.map((q, i) => (
            <li key={i}>
              <p className="questionnaire-question">{withKoreanWords(q.question)}</p>
              {answerView(questionnaire, i)}
            </li>
          ))}
        </ol>
      </details>
      {questionnaire.canReanswer && onReanswer ? (
        <button type="button" className="button button-outline" title={translate("在当前对话中补充回答")} disabled={disabled} onClick={onReanswer}>
          {translate("重新回答")}
        </button>
      ) : null}
    </div>
  );
}
