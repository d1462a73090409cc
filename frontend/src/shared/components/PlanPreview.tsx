import { backEndText } from "../i18n/errorText";
import { translate } from "../i18n/translate";
import { formatBytes } from "../lib/format";
import { byIndex, useWindowedList } from "../lib/useWindowedList";
import { displayPath } from "../lib/paths";
import type { FilePlan } from "../records/plans";
import { MonoText, ToneBadge, withKoreanWords } from "./widgets";
import { tableSpacer, windowRows } from "./WindowSpacer";

const IMPACT_LABELS: Record<string, string> = { add: "新增", overwrite: "覆盖", move: "移动" };
const OPERATION_LABELS: Record<string, string> = {
  copy: "复制",
  move: "移动",
  mkdir: "新建目录",
  write_text: "写入文本",
  compress: "压缩",
  extract: "解压",
};

function impactCounts(plan: FilePlan): [string, number][] {
  const counts = new Map<string, number>();
  for (const entry of plan.entries) counts.set(entry.impact, (counts.get(entry.impact) ?? 0) + 1);
  return Array.from(counts);
}

// What a file plan will do, entry by entry, before the user approves it. A plan for a big mod runs
// to tens of thousands of entries: only those in view are drawn, the table telling their count.
export function PlanPreview({ plan }: { plan: FilePlan }) {
  const windowed = useWindowedList<HTMLTableSectionElement>({ count: plan.entries.length, estimateSize: 48, getItemKey: byIndex });
  return (
    <div className="plan-preview">
      <p className="plan-summary">{withKoreanWords(backEndText(plan.summary))}</p>
      <div className="plan-badges">
        {impactCounts(plan).map(([impact, count]) => (
          <ToneBadge key={impact} tone="neutral">
            {`${IMPACT_LABELS[impact] ? translate(IMPACT_LABELS[impact]) : impact}：${count}`}
          </ToneBadge>
        ))}
        <ToneBadge tone="neutral">{formatBytes(plan.total_bytes)}</ToneBadge>
      </div>
      <table className="plan-table" aria-rowcount={plan.entries.length + 1}>
        <thead>
          <tr aria-rowindex={1}>
            <th scope="col">{translate("操作")}</th>
            <th scope="col">{translate("源文件 / 目标文件")}</th>
            <th scope="col">{translate("原文件")}</th>
          </tr>
        </thead>
        <tbody ref={windowed.listRef}>
          {windowRows(windowed, tableSpacer(3), ({ index }) => {
            const entry = plan.entries[index];
            const op = entry.operation.op;
            return (
              <tr key={index} ref={windowed.measure} data-index={index} aria-rowindex={index + 2}>
                <td>
                  <ToneBadge tone={entry.before ? "warning" : "success"}>{OPERATION_LABELS[op] ? translate(OPERATION_LABELS[op]) : op}</ToneBadge>
                </td>
                <td>
                  <div className="plan-paths">
                    {entry.operation.src ? <MonoText className="plan-src">{displayPath(entry.operation.src)}</MonoText> : null}
                    <MonoText className="plan-dst">{displayPath(entry.operation.dst)}</MonoText>
                  </div>
                </td>
                <td className="plan-before">
                  {entry.before ? translate("{value1} / 自动备份", { value1: formatBytes(entry.before.size) }) : translate("新增")}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <p className="plan-id">{translate("事务 {id}", { id: plan.id })}</p>
    </div>
  );
}
