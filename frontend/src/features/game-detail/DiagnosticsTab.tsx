// The diagnostics tab: a paged diagnosis of the managed folders and logs with its report, the
// evidence behind it, the family sections, and the user roots the adapter may read.
import { useQueryClient } from "@tanstack/react-query";
import { FolderOpen, FolderPlus, Play, Square, StepForward, Wrench } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { FilePlan } from "../../shared/records/plans";
import { listSpacer, tableSpacer, windowRows } from "../../shared/components/WindowSpacer";
import { ErrorPanel, MonoText, Spinner, ToneBadge, Value } from "../../shared/components/widgets";
import { translate } from "../../shared/i18n/translate";
import { formatDateTime } from "../../shared/lib/format";
import { byIndex, useWindowedList } from "../../shared/lib/useWindowedList";
import { openDialog } from "../../shared/lib/dialog";
import { invokeCommand } from "../../shared/lib/invoke";
import { displayPath } from "../../shared/lib/paths";
import { notify } from "../../shared/stores/notices";
import { shellStore } from "../../shared/stores/shellStore";
import { refreshAfterPlan, userRootsKey, useUserRootChoices, useUserRoots } from "./api";
import {
  bethesdaBadge,
  bethesdaCounts,
  cutText,
  LEGACY_ENCODINGS,
  readStateLabel,
  type BethesdaPluginEntry,
  type BethesdaPluginReport,
  type DiagnosticReport,
  type Diagnosis,
  type FabricDiskReport,
  type FabricModEntry,
  type FabricStartup,
  type FileRecord,
  type JarEvidence,
} from "./diagnosis";
import type { PageActions } from "./ModsTab";

export function DiagnosticsTab({ gameId, actions, diagnosis }: { gameId: string; actions: PageActions; diagnosis: Diagnosis }) {
  const { task, state, encoding, setEncoding } = diagnosis;
  const report = state.result;
  return (
    <div className="diagnostics-tab">
      <section className="card">
        <h2 className="card-title">{translate("游戏诊断")}</h2>
        <p className="card-description">{translate("仅分析管理中的目录与日志")}</p>
        <div className="toolbar">
          <label className="field">
            <span className="field-label">{translate("日志编码")}</span>
            <select className="select" value={encoding} onChange={(e) => setEncoding(e.target.value)}>
              <option value="">{translate("默认（不回退）")}</option>
              {LEGACY_ENCODINGS.map((e) => (
                <option key={e} value={e}>
                  {translate("回退：{encoding}", { encoding: e })}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="button button-primary" disabled={state.running} onClick={() => void task.start()}>
            {state.running ? <Spinner /> : <Play aria-hidden />}
            {translate(state.running ? "正在诊断…" : "开始诊断")}
          </button>
          {state.cursor && !state.running ? (
            <button type="button" className="button button-outline" onClick={() => void task.next()}>
              <StepForward aria-hidden />
              {translate("下一批诊断")}
            </button>
          ) : null}
          {state.running || state.cursor ? (
            <button type="button" className="button button-outline" onClick={() => task.stop()}>
              <Square aria-hidden />
              {translate("停止诊断")}
            </button>
          ) : null}
        </div>
        <ErrorPanel error={state.error} />
      </section>
      {report ? <Report gameId={gameId} report={report} actions={actions} /> : <p className="muted">{translate("尚未运行诊断")}</p>}
      <UserRootsCard gameId={gameId} actions={actions} />
    </div>
  );
}

function Report({ gameId, report, actions }: { gameId: string; report: DiagnosticReport; actions: PageActions }) {
  const client = useQueryClient();
  const previewRepair = (input: { ops: unknown[]; summary: string }) =>
    actions.run(async () => {
      const plan = await invokeCommand<FilePlan>("plan_file_ops", { operations: input.ops, summary: input.summary });
      shellStore.reviewPlan(plan, () => refreshAfterPlan(client, gameId));
    });
  const files = report.logs?.files ?? [];
  return (
    <div className="diagnosis-report">
      <div className="diagnosis-main">
        {report.fabricStartup ? <FabricStartupSection section={report.fabricStartup} /> : null}
        {report.fabricDisk ? <FabricDiskSection section={report.fabricDisk} /> : null}
        {report.bethesdaPlugins ? <BethesdaSection section={report.bethesdaPlugins} /> : null}
        <section className="card diagnosis-findings">
          <h3 className="card-title">{translate(report.status === "findings" ? "已发现诊断线索" : "未确认故障原因")}</h3>
          <ul className="diagnosis-causes">
            {report.causes.map((cause, i) => (
              <li key={i}>
                <span className="diagnosis-cause">{translate(cause.summary)}</span>
                <span className="muted"> · {cause.basis}</span>
              </li>
            ))}
          </ul>
          {report.unknowns.map((text, i) => (
            <p key={i} role="alert" className="alert alert-warning">
              {translate(text)}
            </p>
          ))}
          <ul className="diagnosis-suggestions">
            {report.repairSuggestions.map((s, i) => (
              <li key={i}>
                <span>{translate(s.description)}</span>
                {s.fileOpsInput ? (
                  <button
                    type="button"
                    className="button button-outline"
                    disabled={!actions.writable || actions.busy}
                    onClick={() => void previewRepair(s.fileOpsInput!)}
                  >
                    <Wrench aria-hidden />
                    {translate("预览修复")}
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
        </section>
      </div>
      <section className="card diagnosis-evidence" aria-label={translate("诊断证据")}>
        <h3 className="card-title">{translate("诊断证据")}</h3>
        <FileStates files={files} />
        <ul className="evidence-list">
          {report.evidence.map((e, i) => (
            <li key={e.id ?? i}>
              <MonoText>
                {displayPath(e.file)}
                {e.line != null ? `:${e.line}` : ""}
              </MonoText>
              <span className="evidence-text">{e.text}</span>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}

function FileStates({ files }: { files: FileRecord[] }) {
  return (
    <details className="file-states">
      <summary>{translate("文件读取状态（{length}）", { length: files.length })}</summary>
      <ul>
        {files.map((f, i) => (
          <li key={i} className="file-state">
            <span className="file-state-name">{f.file ? cutText(f.file, 120) : translate("未命名文件")}</span>
            <span className="muted">
              {" · "}
              {translate(f.kind === "load_order" ? "加载顺序" : "日志")}
              {" · "}
              {translate(readStateLabel(f.status))}
              {f.encoding ? ` · ${cutText(f.encoding, 32)}` : ""}
              {f.truncated ? translate(" · 已截断") : ""}
              {f.continued ? translate(" · 续读") : ""}
              {f.continues ? translate(" · 未读完") : ""}
            </span>
            {(f.notes ?? []).map((note, j) => (
              <p key={j} className="file-state-note">
                {cutText(translate(note), 256)}
              </p>
            ))}
          </li>
        ))}
      </ul>
    </details>
  );
}

const FABRIC_STATUS: Record<string, string> = {
  unavailable: "启动日志不可用",
  unrecognized: "未识别到 Fabric 启动记录",
  startup_observed: "日志记录了启动版本",
  selection_reported: "日志记录了 Mod 选择清单",
  partial_selection: "清单不完整",
  resolution_failed: "日志记录了解析失败",
  ambiguous: "无法区分启动记录",
};
const FABRIC_WARNING = new Set(["partial_selection", "resolution_failed", "ambiguous"]);

function FabricStartupSection({ section }: { section: FabricStartup }) {
  const label = FABRIC_STATUS[section.status];
  return (
    <section className="card">
      <h3 className="card-title">{translate("Fabric 启动证据")}</h3>
      <ToneBadge tone={FABRIC_WARNING.has(section.status) ? "warning" : "neutral"}>{label ? translate(label) : section.status}</ToneBadge>
      <dl className="summary-list">
        <div className="summary-row">
          <dt>Minecraft</dt>
          <dd>{section.gameVersion ?? "—"}</dd>
        </div>
        <div className="summary-row">
          <dt>Fabric Loader</dt>
          <dd>{section.loaderVersion ?? "—"}</dd>
        </div>
      </dl>
      <p>
        <MonoText>
          {displayPath(section.file)}
          {section.startupLine != null ? `:${section.startupLine}` : ""}
        </MonoText>
        {section.selectionLine != null ? <span> · {translate("清单第 {selectionLine} 行", { selectionLine: section.selectionLine })}</span> : null}
        {section.failureLine != null ? <span> · {translate("失败第 {failureLine} 行", { failureLine: section.failureLine })}</span> : null}
        {section.modifiedAt ? (
          <span>
            {" · "}
            {translate("日志更新时间")} {formatDateTime(section.modifiedAt)}
          </span>
        ) : null}
      </p>
      {section.mods.length > 0 ? <StartupMods mods={section.mods} partial={section.status === "partial_selection"} /> : null}
      {section.declaredCount != null ? (
        <p className="muted">
          {translate("日志声明 {declaredCount} 项", { declaredCount: section.declaredCount })}
          {section.omittedCount > 0 ? " · " + translate("已省略 {omittedCount} 项", { omittedCount: section.omittedCount }) : ""}
        </p>
      ) : null}
      <p className="muted">{translate("这是日志中的启动记录，不代表当前运行状态或初始化成功。")}</p>
    </section>
  );
}

const DISK_STATUS: Record<string, string> = { missing: "未找到 mods 目录", partial: "仅检查了部分证据", unavailable: "无法核实 mods 目录" };
const METADATA: Record<string, string> = {
  absent: "未找到 Fabric 元数据",
  invalid: "归档或元数据不受支持",
  limited: "超过读取上限",
  unreadable: "无法安全读取",
};
const OWNERSHIP: Record<string, string> = {
  recorded: "有启用记录",
  unrecorded: "无对应启用记录",
  ambiguous: "多条启用记录",
  unverified: "管理记录未核实",
};
const RELATION: Record<string, string> = {
  exact: "ID 与版本一致",
  version_differs: "日志版本不同",
  ambiguous: "多个 JAR 声明相同 ID",
  not_listed: "日志清单未列出该 ID",
  unverified: "无法对照日志",
};

const labelOf = (table: Record<string, string>, value: string) => (table[value] ? translate(table[value]) : value);

// A report's long list (the JARs or plug-ins of a big setup run to hundreds), drawn only while in
// view, each entry telling screen readers its place. Its entries are spaced by their own padding:
// the drawn window places them by their measured heights.
function WindowedReportList<T>(props: {
  className: string;
  rowClassName: string;
  items: readonly T[];
  estimateSize: number;
  render: (item: T) => ReactNode;
}) {
  const { className, rowClassName, items, estimateSize, render } = props;
  const windowed = useWindowedList<HTMLUListElement>({ count: items.length, estimateSize, getItemKey: byIndex });
  return (
    <ul ref={windowed.listRef} className={`${className} is-windowed`}>
      {windowRows(windowed, listSpacer, ({ index }) => (
        <li key={index} ref={windowed.measure} data-index={index} aria-posinset={index + 1} aria-setsize={items.length} className={rowClassName}>
          {render(items[index])}
        </li>
      ))}
    </ul>
  );
}

// The mods the log says were selected at start-up, up to thousands: drawn once the list is opened,
// and then only the rows in view.
function StartupMods({ mods, partial }: { mods: readonly FabricModEntry[]; partial: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <details onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>
        {translate(partial ? "日志中可读的 Mod" : "启动时选中的 Mod")} ({mods.length})
      </summary>
      {open ? <StartupModsTable mods={mods} /> : null}
    </details>
  );
}

function StartupModsTable({ mods }: { mods: readonly FabricModEntry[] }) {
  const windowed = useWindowedList<HTMLTableSectionElement>({ count: mods.length, estimateSize: 40, getItemKey: byIndex });
  return (
    <table className="data-table" aria-rowcount={mods.length + 1}>
      <thead>
        <tr aria-rowindex={1}>
          <th>{translate("Mod ID")}</th>
          <th>{translate("版本")}</th>
          <th>{translate("行号")}</th>
        </tr>
      </thead>
      <tbody ref={windowed.listRef}>
        {windowRows(windowed, tableSpacer(3), ({ index }) => {
          const m = mods[index];
          return (
            <tr key={index} ref={windowed.measure} data-index={index} aria-rowindex={index + 2}>
              <td className="cell-long">
                {m.id}
                {m.nested ? <ToneBadge tone="neutral">{translate("内嵌")}</ToneBadge> : null}
              </td>
              <td className="cell-long">{m.version}</td>
              <td className="nowrap">{m.line}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function JarRow({ jar }: { jar: JarEvidence }) {
  const relation = jar.logRelation;
  return (
    <>
      <MonoText>{jar.file}</MonoText>
      <span>
        {" · "}
        {jar.metadataStatus === "present" ? [jar.id, jar.version].filter(Boolean).join(" · ") : labelOf(METADATA, jar.metadataStatus)}
      </span>
      <span>
        {" · "}
        {labelOf(OWNERSHIP, jar.ownership)}
      </span>
      <span>
        {" · "}
        {labelOf(RELATION, relation.status)}
        {relation.status === "version_differs" && relation.version ? ` (${relation.version})` : ""}
        {relation.line != null ? " · " + translate("第 {line} 行", { line: relation.line }) : ""}
      </span>
    </>
  );
}

function FabricDiskSection({ section }: { section: FabricDiskReport }) {
  return (
    <section className="card">
      <h3 className="card-title">{translate("Fabric 磁盘证据")}</h3>
      {DISK_STATUS[section.status] ? <ToneBadge tone="warning">{translate(DISK_STATUS[section.status])}</ToneBadge> : null}
      <MonoText>{displayPath(section.directory)}</MonoText>
      {section.jars.length > 0 ? (
        <>
          <h4>{translate("磁盘 JAR 对照（{length}）", { length: section.jars.length })}</h4>
          <WindowedReportList className="jar-list" rowClassName="jar-row" items={section.jars} estimateSize={28} render={(jar) => <JarRow jar={jar} />} />
        </>
      ) : section.status === "scanned" ? (
        <p className="muted">{translate("未发现可检查的直属 JAR。")}</p>
      ) : null}
      <p className="muted">{translate("仅对照声明的 ID 与版本，不证明日志来自此 JAR，也不代表已加载。管理记录仅按路径对照。")}</p>
    </section>
  );
}

const HEADER_STATUS: Record<string, string> = { missing: "文件缺失", unreadable: "无法安全读取", invalid: "头格式无效", limited: "达到读取上限" };

function pluginState(p: BethesdaPluginEntry): string {
  if (p.missingMasters.length > 0) return translate("缺少主文件");
  if (p.disabledMasters.length > 0 || p.mastersAfterPlugin.length > 0) return translate("加载顺序需核对");
  if (p.headerStatus === "parsed") return translate("已解析");
  return labelOf(HEADER_STATUS, p.headerStatus);
}

function masterMark(p: BethesdaPluginEntry, master: string): string | null {
  if (p.unlistedMasters.includes(master)) return "未列出";
  if (p.disabledMasters.includes(master)) return "未启用";
  if (p.mastersAfterPlugin.includes(master)) return "顺序异常";
  return null;
}

function BethesdaSection({ section }: { section: BethesdaPluginReport }) {
  const counts = bethesdaCounts(section);
  const badge = bethesdaBadge(section);
  return (
    <section className="card">
      <h3 className="card-title">{translate("Bethesda 插件头证据")}</h3>
      <ToneBadge tone={badge.tone}>{translate(badge.label)}</ToneBadge>
      <ul className="plain-list">
        <li>{translate("已检查 {length} 个启用插件", { length: section.plugins.length })}</li>
        <li>
          {counts.missing > 0 ? translate("发现 {missingCount} 个缺失主文件", { missingCount: counts.missing }) : translate("未发现已确认的缺失主文件")}
        </li>
        <li>{translate("未启用主文件 {disabledCount} 个", { disabledCount: counts.disabled })}</li>
        <li>{translate("主文件顺序异常 {lateCount} 个", { lateCount: counts.late })}</li>
      </ul>
      {section.plugins.length === 0 ? (
        <p className="muted">{translate("没有可读取的启用插件头。")}</p>
      ) : (
        <>
          <h4>{translate("TES4 主文件依赖（{length}）", { length: section.plugins.length })}</h4>
          <WindowedReportList
            className="plugin-list"
            rowClassName="plugin-row"
            items={section.plugins}
            estimateSize={64}
            render={(p) => (
              <>
                <Value className="plugin-name" text={p.name} />
                <span className="muted">
                  {" · "}
                  {translate("Plugins.txt 第 {listLine} 行", { listLine: p.listLine })}
                  {" · "}
                  {translate("启用顺序 #{loadOrder}", { loadOrder: p.loadOrder })}
                  {" · "}
                  {pluginState(p)}
                </span>
                <span className="master-chips">
                  {p.masters.length === 0 ? <ToneBadge tone="neutral">{translate("未声明 MAST")}</ToneBadge> : null}
                  {p.masters.map((m) => {
                    const mark = masterMark(p, m);
                    return (
                      <ToneBadge key={m} tone={p.missingMasters.includes(m) ? "danger" : mark ? "warning" : "neutral"}>
                        {m}
                        {mark ? ` · ${translate(mark)}` : ""}
                      </ToneBadge>
                    );
                  })}
                </span>
                {p.notes.map((n, j) => (
                  <p key={j} className="muted">
                    {translate(n)}
                  </p>
                ))}
              </>
            )}
          />
        </>
      )}
      {section.notes.map((n, j) => (
        <p key={j} className="muted">
          {translate(n)}
        </p>
      ))}
      <p className="muted">{translate("只读取 Plugins.txt 声明的 loose 插件；不代表 MO2/VFS、归档内容或游戏当前加载状态。")}</p>
    </section>
  );
}

function UserRootsCard({ gameId, actions }: { gameId: string; actions: PageActions }) {
  const client = useQueryClient();
  const roots = useUserRoots(gameId);
  const choices = useUserRootChoices(gameId);
  const [chosenId, setRootId] = useState("");
  const [directory, setDirectory] = useState("");
  const declared = choices.data?.roots ?? [];
  const rootId = chosenId !== "" ? chosenId : (declared[0]?.id ?? "");
  const hints = declared.find((r) => r.id === rootId)?.hints ?? [];
  const pick = () =>
    actions.run(async () => {
      const chosen = await openDialog({
        title: translate("选择用户管理目录"),
        directory: true,
        defaultPath: choices.data?.startFolder ?? undefined,
      });
      if (typeof chosen === "string") setDirectory(chosen);
    });
  const add = () =>
    actions.run(async () => {
      await invokeCommand("register_user_root", { gameId, rootId, directory: directory.trim() });
      await client.invalidateQueries({ queryKey: [...userRootsKey(gameId)] });
      setRootId("");
      setDirectory("");
      notify(() => translate("用户目录已添加"), "success");
    });
  return (
    <section className="card user-roots">
      <h3 className="card-title">{translate("用户管理目录")}</h3>
      <ErrorPanel error={roots.error ?? choices.error} />
      <dl className="summary-list">
        {Object.entries(roots.data ?? {}).map(([id, path]) => (
          <div key={id} className="summary-row">
            <dt>{id}</dt>
            <dd>
              <MonoText>{displayPath(path)}</MonoText>
            </dd>
          </div>
        ))}
      </dl>
      {choices.data && declared.length === 0 ? <p className="muted">{translate("适配包未声明用户管理目录")}</p> : null}
      <form
        className="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <label className="field">
          <span className="field-label">{translate("适配包目录 ID")}</span>
          <select className="input" value={rootId} disabled={declared.length === 0} onChange={(e) => setRootId(e.target.value)}>
            {declared.map((r) => (
              <option key={r.id} value={r.id}>
                {r.id}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">{translate("本机目录完整路径")}</span>
          <input className="input" value={directory} onChange={(e) => setDirectory(e.target.value)} />
        </label>
        <button type="button" className="button" disabled={!actions.writable || actions.busy || declared.length === 0} onClick={() => void pick()}>
          <FolderOpen aria-hidden />
          {translate("选择目录…")}
        </button>
        <button type="submit" className="button button-primary" disabled={!actions.writable || actions.busy || rootId === "" || directory.trim() === ""}>
          <FolderPlus aria-hidden />
          {translate("添加目录")}
        </button>
      </form>
      {hints.map((hint, k) => (
        <p key={k} className="muted user-root-hint">
          {hint}
        </p>
      ))}
    </section>
  );
}
