import { describe, expect, it } from "vitest";
import { bethesdaBadge, cutText, readStateLabel, type BethesdaPluginEntry, type BethesdaPluginReport } from "./diagnosis";

describe("report texts", () => {
  it("cuts a 121-character name to 120 characters and an ellipsis, and leaves 120 alone", () => {
    const long = "n".repeat(120) + "X";
    expect(cutText(long, 120)).toBe("n".repeat(120) + "…");
    expect(cutText("n".repeat(120), 120)).toBe("n".repeat(120));
    // Characters, not UTF-16 units: a name of astral characters is cut between them.
    expect(cutText("😀".repeat(121), 120)).toBe("😀".repeat(120) + "…");
  });

  it.each([
    ["read", "已读取"],
    ["missing", "文件缺失"],
    ["denied", "拒绝读取"],
    ["binary", "二进制内容"],
    ["unknown_encoding", "编码未知"],
    ["io_error", "读取失败"],
    ["limit_reached", "达到读取上限"],
    ["something_new", "读取状态未知"],
  ])("labels the read state %s as %s", (status, label) => {
    expect(readStateLabel(status)).toBe(label);
  });
});

const plugin = (patch: Partial<BethesdaPluginEntry> = {}): BethesdaPluginEntry => ({
  name: "Mod.esp",
  path: "Data/Mod.esp",
  enabled: true,
  listLine: 2,
  loadOrder: 1,
  headerStatus: "parsed",
  masters: ["Skyrim.esm"],
  missingMasters: [],
  unlistedMasters: [],
  disabledMasters: [],
  mastersAfterPlugin: [],
  notes: [],
  ...patch,
});
const report = (status: string, plugins: BethesdaPluginEntry[]): BethesdaPluginReport => ({ status, plugins, notes: [] });

describe("the Bethesda badge", () => {
  it.each([
    { name: "unavailable cannot be verified", r: report("unavailable", []), label: "无法核实", tone: "warning" },
    { name: "a partial scan is incomplete", r: report("partial", [plugin()]), label: "证据不完整", tone: "warning" },
    { name: "an unparsed header is incomplete", r: report("scanned", [plugin({ headerStatus: "limited" })]), label: "证据不完整", tone: "warning" },
    { name: "an unlisted master is incomplete", r: report("scanned", [plugin({ unlistedMasters: ["A.esm"] })]), label: "证据不完整", tone: "warning" },
    { name: "a disabled master is incomplete", r: report("scanned", [plugin({ disabledMasters: ["A.esm"] })]), label: "证据不完整", tone: "warning" },
    { name: "a late master is incomplete", r: report("scanned", [plugin({ mastersAfterPlugin: ["A.esm"] })]), label: "证据不完整", tone: "warning" },
    { name: "a clean scan is done and green", r: report("scanned", [plugin()]), label: "已完成有界检查", tone: "success" },
    { name: "an empty scan is done and green", r: report("scanned", []), label: "已完成有界检查", tone: "success" },
    {
      name: "a missing master is done but not green",
      r: report("scanned", [plugin({ missingMasters: ["A.esm"] })]),
      label: "已完成有界检查",
      tone: "neutral",
    },
  ])("$name", ({ r, label, tone }) => {
    expect(bethesdaBadge(r)).toEqual({ label, tone });
  });
});
