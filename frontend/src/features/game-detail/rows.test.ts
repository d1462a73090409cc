import { beforeEach, describe, expect, it } from "vitest";
import type { FilePlan } from "../../shared/records/plans";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { undoRows } from "./rollback";
import { actionKey, batchRows, buildModRows, stateLabel, switchHint, type InstallRecord, type LibraryEntry } from "./rows";

const entry = (artifactId: string, patch: Partial<LibraryEntry> = {}): LibraryEntry => ({
  artifactId,
  gameId: "g1",
  name: `Archive ${artifactId}`,
  version: "1.0",
  filename: `${artifactId}.zip`,
  sourceId: "local",
  ...patch,
});
const record = (id: string, status: string, artifactId?: string, patch: Partial<InstallRecord> = {}): InstallRecord => ({
  id,
  gameId: "g1",
  name: `Mod ${id}`,
  version: "1.0",
  status,
  fileCount: 0,
  source: "local",
  metadata: artifactId ? { libraryEntryId: artifactId } : null,
  tagIds: [],
  installedAt: "2026-01-02T03:04:05Z",
  ...patch,
});

beforeEach(() => applyLocaleState({ locale: null, effective_locale: "zh-CN" }));

describe("mod rows", () => {
  it("are none without an install list, even with library entries", () => {
    expect(buildModRows("g1", undefined, [entry("a1")])).toEqual([]);
  });

  it("give an archive row only to entries no install record refers to, after the records", () => {
    const rows = buildModRows("g1", [record("i1", "installed", "a1")], [entry("a1"), entry("a2")]);
    expect(rows.map((r) => r.key)).toEqual(["install:i1", "archive:a2"]);
    expect(rows[1]).toMatchObject({ installed: false, install: { artifactId: "a2" }, removal: { kind: "archive", id: "a2" } });
  });

  it("read the artifact of a record from its download origin when the metadata names none", () => {
    const downloaded = record("i1", "uninstalled", undefined, { downloadOrigin: { sourceId: "modrinth", artifactId: "a1" } });
    const rows = buildModRows("g1", [downloaded], [entry("a1")]);
    expect(rows.map((r) => r.key)).toEqual(["install:i1"]);
    expect(rows[0].install?.artifactId).toBe("a1");
    expect(rows[0].target).toEqual({ gameId: "g1", installId: "i1", artifactId: "a1" });
  });

  it.each([
    { name: "installed", status: "installed", removal: "installed", installed: true },
    { name: "enabled", status: "enabled", removal: "installed", installed: true },
    { name: "planned", status: "planned", removal: "plan", installed: false },
    { name: "uninstalled", status: "uninstalled", removal: "record", installed: false },
    { name: "rolled back", status: "rolled_back", removal: "record", installed: false },
    { name: "purged", status: "purged", removal: "record", installed: false },
    { name: "superseded", status: "superseded", removal: undefined, installed: false },
    { name: "partially restored", status: "partially_restored", removal: undefined, installed: false },
    { name: "pending", status: "pending", removal: undefined, installed: false },
  ])("of a $name record remove as $removal", ({ status, removal, installed }) => {
    const [row] = buildModRows("g1", [record("i1", status, "a1")], [entry("a1")]);
    expect(row.removal?.kind).toBe(removal);
    expect(row.installed).toBe(installed);
    expect(actionKey(row, "remove")).toBe(removal ? `${removal}:i1` : undefined);
    expect(actionKey(row, "uninstall")).toBe(installed ? "uninstall:i1" : undefined);
  });

  it.each([
    { name: "uninstalled, artifact free", status: "uninstalled", other: undefined, offers: true },
    { name: "rolled back, artifact free", status: "rolled_back", other: undefined, offers: true },
    { name: "superseded, artifact free", status: "superseded", other: undefined, offers: true },
    { name: "purged, artifact free", status: "purged", other: undefined, offers: true },
    { name: "uninstalled, installed again", status: "uninstalled", other: "installed", offers: false },
    { name: "superseded, enabled elsewhere", status: "superseded", other: "enabled", offers: false },
    { name: "uninstalled, partly restored elsewhere", status: "uninstalled", other: "partially_restored", offers: false },
    { name: "uninstalled, only planned elsewhere", status: "uninstalled", other: "planned", offers: true },
    { name: "planned", status: "planned", other: undefined, offers: false },
  ])("offer a reinstall when $name: $offers", ({ status, other, offers }) => {
    const records = [record("i1", status, "a1"), ...(other ? [record("i2", other, "a1")] : [])];
    const [row] = buildModRows("g1", records, [entry("a1")]);
    expect(actionKey(row, "install")).toBe(offers ? "install:a1" : undefined);
  });

  it("offer no reinstall when the archive is gone from the library", () => {
    const [row] = buildModRows("g1", [record("i1", "uninstalled", "a1")], []);
    expect(row.install).toBeUndefined();
    expect(switchHint(row)).toBeUndefined();
  });

  it.each([
    { status: "installed", label: "已安装", hint: "使用 Agent 卸载" },
    { status: "enabled", label: "已安装", hint: "使用 Agent 卸载" },
    { status: "superseded", label: "已被替换", hint: "使用 Agent 重新安装" },
    { status: "uninstalled", label: "已卸载", hint: "使用 Agent 重新安装" },
    { status: "rolled_back", label: "已卸载（已回滚）", hint: "使用 Agent 重新安装" },
    { status: "partially_restored", label: "部分文件已恢复", hint: "部分恢复：需先处理剩余回收站文件" },
    { status: "pending", label: "待执行", hint: undefined },
    { status: "planned", label: "待审批", hint: "此安装计划尚未执行。如需重新安装，请先处理或取消旧计划。" },
    { status: "purged", label: "已永久删除", hint: "使用 Agent 重新安装" },
    { status: "mystery", label: "mystery", hint: undefined },
  ])("show a $status record as $label", ({ status, label, hint }) => {
    const [row] = buildModRows("g1", [record("i1", status, "a1")], [entry("a1")]);
    expect(stateLabel(row, undefined)).toBe(label);
    expect(switchHint(row)).toBe(hint);
  });

  it("show an archive as waiting for its install, and pending work by the registry's state", () => {
    const [row] = buildModRows("g1", [], [entry("a1")]);
    expect(stateLabel(row, undefined)).toBe("待安装");
    expect(switchHint(row)).toBe("使用 Agent 安装");
    const op = { id: "o", gameId: "g1", name: "x", status: "running" as const };
    expect(stateLabel(row, { ...op, kind: "install" })).toBe("安装中…");
    expect(stateLabel(row, { ...op, kind: "uninstall" })).toBe("卸载中…");
    expect(stateLabel(row, { ...op, kind: "remove" })).toBe("删除中…");
    expect(stateLabel(row, { ...op, kind: "remove", status: "readback_failed" })).toBe("状态待核实");
  });
});

describe("batch rows", () => {
  it("take each action key once and count later duplicates and rows without a key as skipped", () => {
    // Two uninstalled records of one archive both offer installing that archive.
    const rows = buildModRows(
      "g1",
      [record("i1", "uninstalled", "a1"), record("i2", "uninstalled", "a1"), record("i3", "installed", "a3")],
      [entry("a1"), entry("a3")],
    );
    const install = batchRows(rows, "install");
    expect(install.rows.map((r) => r.key)).toEqual(["install:i1"]);
    expect(install.skipped).toBe(2);
    const remove = batchRows(rows, "remove");
    expect(remove.rows.map((r) => r.key)).toEqual(["install:i1", "install:i2", "install:i3"]);
    expect(remove.skipped).toBe(0);
  });
});

describe("undoing a version replacement", () => {
  const fp = { kind: "file", size: 3, sha256: "ab" };
  const plan: FilePlan = {
    id: "tx1",
    summary: "replace",
    total_bytes: 0,
    entries: [
      { operation: { op: "mkdir", dst: "/g/mods" }, impact: "add", before: null },
      { operation: { op: "copy", src: "/s/a", dst: "/g/mods/a" }, impact: "add", before: null },
      { operation: { op: "copy", src: "/s/b", dst: "/g/mods/b" }, impact: "overwrite", before: fp },
      { operation: { op: "move", src: "/g/old", dst: "/g/mods/old" }, impact: "move", before: null },
      { operation: { op: "move", src: "/g/c", dst: "/g/mods/c" }, impact: "move", before: fp },
      { operation: { op: "write_text", dst: "/g/list.txt" }, impact: "add", before: null },
    ],
  };

  it("lists the effects last change first", () => {
    expect(undoRows(plan)).toEqual([
      { effect: "撤销原操作", path: "/g/list.txt" },
      { effect: "移回原位置并还原覆盖", path: "/g/mods/c", origin: "/g/c" },
      { effect: "移回原位置", path: "/g/mods/old", origin: "/g/old" },
      { effect: "还原覆盖前文件", path: "/g/mods/b" },
      { effect: "移出新增文件", path: "/g/mods/a" },
      { effect: "移除本次创建的空目录", path: "/g/mods" },
    ]);
  });
});
