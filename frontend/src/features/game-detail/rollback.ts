// What rolling back a version replacement undoes, entry by entry, last change first.
import type { FilePlan } from "../../shared/records/plans";
import { translate } from "../../shared/i18n/translate";

export interface UndoRow {
  effect: string;
  path: string;
  // Where a moved file goes back to.
  origin?: string;
}

export function undoRows(plan: FilePlan): UndoRow[] {
  return [...plan.entries].reverse().map((entry) => {
    const op = entry.operation as { op: string; dst: string; src?: string };
    const replaced = entry.before !== null && entry.before !== undefined;
    switch (op.op) {
      case "move":
        return replaced
          ? { effect: translate("移回原位置并还原覆盖"), path: op.dst, ...(op.src ? { origin: op.src } : {}) }
          : { effect: translate("移回原位置"), path: op.dst, ...(op.src ? { origin: op.src } : {}) };
      case "copy":
        return { effect: translate(replaced ? "还原覆盖前文件" : "移出新增文件"), path: op.dst };
      case "mkdir":
        return { effect: translate("移除本次创建的空目录"), path: op.dst };
      default:
        return { effect: translate("撤销原操作"), path: op.dst };
    }
  });
}
