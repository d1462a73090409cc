// A batch run of the mods tab: the selected rows checked again against the lists as cached now,
// removals of plans, records and archives done directly, everything else handed to one agent
// turn, and one notice that counts what happened.
import type { QueryClient } from "@tanstack/react-query";
import { batchActionLabels, findOperation, operationRegistry, type ModAction } from "../agent";
import { errorText } from "../../shared/i18n/errorText";
import { translate } from "../../shared/i18n/translate";
import { invokeCommand } from "../../shared/lib/invoke";
import type { Wording } from "../../shared/stores/notices";
import { installsKey, libraryKey } from "./api";
import { startModOperations, type OperationItem, type ReuseMap } from "./operations";
import { actionKey, batchRows, buildModRows, type InstallRecord, type LibraryEntry, type ModRow } from "./rows";

export interface BatchOutcome {
  notice: () => string;
  // Worded when shown, so that they follow a switch of language.
  failures: Wording[];
  // Row keys that were submitted or removed and leave the selection.
  finished: string[];
}

export const NOT_WRITABLE_TEXT = "当前不能写入，请刷新 Mod 列表后重试。";

// A batch refused before it began; its message is the source text of the reason.
export class BatchRefused extends Error {}

// A batch's failure in the language in force.
export function batchFailureText(failure: unknown): string {
  return failure instanceof BatchRefused ? translate(failure.message) : errorText(failure);
}

export function itemOf(row: ModRow, kind: ModAction): OperationItem {
  if (kind === "install") return { name: row.item.name, artifactId: row.install!.artifactId, entry: row.install };
  return { name: row.item.name, installId: row.target.installId };
}

export async function runBatch(
  client: QueryClient,
  gameId: string,
  kind: ModAction,
  selected: readonly ModRow[],
  writable: boolean,
  reuse: ReuseMap,
): Promise<BatchOutcome> {
  const installs = client.getQueryData<InstallRecord[]>([...installsKey(gameId)]);
  const library = client.getQueryData<LibraryEntry[]>([...libraryKey(gameId)]);
  if (!writable || !installs || !library) throw new BatchRefused(NOT_WRITABLE_TEXT);
  const current = new Map(buildModRows(gameId, installs, library).map((row) => [row.key, row]));
  const { rows, skipped: duplicates } = batchRows(selected, kind);
  let skipped = duplicates;
  const checked: ModRow[] = [];
  const registry = operationRegistry.get();
  for (const row of rows) {
    const now = current.get(row.key);
    const key = now ? actionKey(now, kind) : undefined;
    if (!now || key !== actionKey(row, kind) || findOperation(registry, gameId, now.target.installId, now.target.artifactId)) {
      skipped++;
      continue;
    }
    checked.push(now);
  }

  const failures: Wording[] = [];
  const finished: string[] = [];
  let removed = 0;
  let viaAgent = checked;
  if (kind === "remove") {
    viaAgent = checked.filter((row) => row.removal?.kind === "installed");
    const direct = checked.filter((row) => row.removal?.kind !== "installed");
    for (const row of direct) {
      try {
        await invokeCommand("remove_managed_mod", { gameId, target: { kind: row.removal!.kind, id: row.removal!.id } });
        removed++;
        finished.push(row.key);
      } catch (failure) {
        failures.push(() => translate("{name}：{error}", { name: row.item.name, error: errorText(failure) }));
      }
    }
  }

  let submitted = 0;
  if (viaAgent.length > 0) {
    const started = await startModOperations(
      client,
      gameId,
      kind,
      viaAgent.map((row) => itemOf(row, kind)),
      true,
      reuse,
    );
    skipped += started.skipped;
    failures.push(...started.failures);
    if (started.submitted > 0) {
      submitted = started.submitted;
      finished.push(...viaAgent.map((row) => row.key));
    }
  }

  // Worded when shown, so that the notice follows a switch of language.
  const failed = failures.length;
  const notice = () => {
    const parts: string[] = [];
    if (submitted > 0) parts.push(translate("已提交 1 个 Agent 任务（{length} 项）", { length: submitted }));
    if (removed > 0) parts.push(translate("已删除 {length} 项", { length: removed }));
    if (skipped > 0) parts.push(translate("跳过 {skipped} 项", { skipped }));
    if (failed > 0) parts.push(translate("{length} 项失败", { length: failed }));
    return `${translate(batchActionLabels()[kind])}：${parts.join(translate("，"))}`;
  };

  if (removed > 0) {
    try {
      await Promise.all([
        client.invalidateQueries({ queryKey: [...installsKey(gameId)] }, { throwOnError: true }),
        client.invalidateQueries({ queryKey: [...libraryKey(gameId)] }, { throwOnError: true }),
        client.invalidateQueries({ queryKey: ["game", gameId] }, { throwOnError: true }),
        client.invalidateQueries({ queryKey: ["games"] }, { throwOnError: true }),
      ]);
    } catch (failure) {
      failures.push(() => translate("刷新 Mod 列表失败：{value1}", { value1: errorText(failure) }));
    }
  }
  return { notice, failures, finished };
}
