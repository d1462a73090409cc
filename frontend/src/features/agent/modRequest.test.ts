import { beforeEach, describe, expect, it } from "vitest";
import { applyLocaleState } from "../../shared/i18n/localeStore";
import { TEXT_DOCUMENTS } from "../../shared/i18n/catalogs";
import type { LocaleCode } from "../../shared/i18n/locales";
import { batchActionLabels, buildModRequest, checkModRequestTargets, recognizeModRequest, type ModAction, type ModTarget } from "./modRequest";

function inLocale(locale: LocaleCode) {
  applyLocaleState({ locale, effective_locale: locale });
}
beforeEach(() => inLocale("zh-CN"));

const UNINSTALL_TARGET: ModTarget = { gameId: "g1", installId: "i1" };

// The English texts as the product defines them, with the tool names written in.
const EN = {
  inspection:
    "Read the system-mod-uninstall Skill first, then verify each record with inspect_install. Follow reconciliation.recommendedAction and the Skill. Do not match records by name or act on installation records outside the list.",
  missingKeep:
    "If the report indicates forget_missing_files (all list files are missing, with no overwriting, sharing, or replacement), It is only indicated that the list file is no longer present. Management records and library entries are retained, no write operations are performed, and no success in uninstallation is reported.",
  missingForget:
    "If the report indicates forget_missing_files (all list files are missing, with no overwriting, sharing, or replacement), Call forget_uninstalled_mod({game_id, install_id}) directly to remove only this management record, without uninstalling or rolling back.",
  branches:
    "Use uninstall_mod only when safe_uninstall is applicable; during rollback_install or rollback_replacement, apply rollback_transaction using the transaction ID (transaction_id) and the same game_id, install_id as specified in the report.",
  afterSuccess: "In these uninstall or rollback branches, forget_uninstalled_mod is called for the same record only after success.",
  other:
    "For other abnormalities, first explain the cause and conflicts, then submit for review. Keep the management records until the issues are resolved.",
  itemByItem:
    "Please process the above objectives item by item during this session. Each time the tool is called, only the exact ID of the current item should be used. If a certain item cannot be processed, record the reason and proceed with the remaining independent items. Finally, summarize the actual results by item.",
  sharedPaths:
    "When uninstalling or deleting in batches, handle the rollbackable records in this batch first. After each successful operation, re-check the affected selected records before proceeding.",
};

const ZH = {
  inspection:
    "请先读取 system-mod-uninstall Skill，再用 inspect_install 核对每条记录，按 reconciliation.recommendedAction 和 Skill 处理。不要按名称匹配或操作清单外的安装记录。",
  missingKeep:
    "如果报告为 forget_missing_files（清单文件全部缺失，且无覆盖、共享或替换关系），只说明清单文件已不在，保留管理记录和库条目，不执行写操作，不报告卸载成功。",
  missingForget:
    "如果报告为 forget_missing_files（清单文件全部缺失，且无覆盖、共享或替换关系），直接调用 forget_uninstalled_mod({game_id, install_id})，仅移除这条管理记录，无需卸载或回滚。",
  branches:
    "仅在 safe_uninstall 时用 uninstall_mod；在 rollback_install 或 rollback_replacement 时，用报告中的事务 ID（transaction_id）和相同的 game_id、install_id 申请 rollback_transaction。",
  afterSuccess: "在这些卸载或回滚分支中，成功后才对同一记录调用 forget_uninstalled_mod。",
  other: "其他异常先说明原因和冲突并提交审核，未解决前保留管理记录。",
  itemByItem: "请在本次会话逐项处理上述目标，每次工具调用仅使用当前项的精确 ID。某项无法处理时记录原因，继续处理其余独立项。最终按项汇总实际结果。",
  sharedPaths: "批量卸载或删除遇到共享路径时，先处理本批中可回滚的记录。每成功一项，重新检查受影响的已选记录，再继续处理。",
};

describe("buildModRequest", () => {
  it.each([
    [
      "en single uninstall",
      "en",
      "uninstall",
      false,
      [UNINSTALL_TARGET],
      `I have clearly selected Uninstall and keep this installation record in management. in the game details. Targets (exact IDs): {"gameId":"g1","installId":"i1"}. ` +
        [EN.inspection, EN.missingKeep, EN.branches, EN.other].join(" "),
    ],
    [
      "en batch remove",
      "en",
      "remove",
      true,
      [UNINSTALL_TARGET, { gameId: "g1", installId: "i2" }],
      `I have clearly selected Batch delete the following 2 Mods. in the game details. Targets (exact IDs): [{"gameId":"g1","installId":"i1"},{"gameId":"g1","installId":"i2"}]. ` +
        [EN.inspection, EN.missingForget, EN.branches, EN.afterSuccess, EN.other, EN.itemByItem, EN.sharedPaths].join(" "),
    ],
    [
      "zh-CN single remove",
      "zh-CN",
      "remove",
      false,
      [UNINSTALL_TARGET],
      `我已在游戏详情中明确选择从管理列表删除这一条安装记录。目标（精确 ID）：{"gameId":"g1","installId":"i1"}。` +
        [ZH.inspection, ZH.missingForget, ZH.branches, ZH.afterSuccess, ZH.other].join(""),
    ],
    [
      "zh-CN batch uninstall",
      "zh-CN",
      "uninstall",
      true,
      [UNINSTALL_TARGET, { gameId: "g1", installId: "i2" }],
      `我已在游戏详情中明确选择批量卸载以下 2 个 Mod。目标（精确 ID）：[{"gameId":"g1","installId":"i1"},{"gameId":"g1","installId":"i2"}]。` +
        [ZH.inspection, ZH.missingKeep, ZH.branches, ZH.other, ZH.itemByItem, ZH.sharedPaths].join(""),
    ],
  ] as const)("%s", (_name, locale, action, batch, targets, content) => {
    inLocale(locale);
    const built = buildModRequest(action, targets, batch);
    expect(built.content).toBe(content);
    expect(built.origin).toEqual({ kind: "mod_request", version: 1, action, batch, targets });
  });

  // Every locale, action and batch flag: the parts in their order, each from the language's
  // document with the tool names written in, joined with nothing in zh-CN and ja, else a space.
  const TOOLS: Record<string, string> = {
    skill: "system-mod-uninstall",
    inspectInstall: "inspect_install",
    recommendedAction: "reconciliation.recommendedAction",
    forgetMissingFiles: "forget_missing_files",
    forgetCall: "forget_uninstalled_mod({game_id, install_id})",
    safeUninstall: "safe_uninstall",
    uninstallMod: "uninstall_mod",
    rollbackInstall: "rollback_install",
    rollbackReplacement: "rollback_replacement",
    transactionId: "transaction_id",
    gameId: "game_id",
    installId: "install_id",
    rollbackTransaction: "rollback_transaction",
    forgetUninstalledMod: "forget_uninstalled_mod",
  };
  const SOURCE = {
    message: "我已在游戏详情中明确选择{intent}。目标（精确 ID）：{targets}。{workflow}",
    inspection: "请先读取 {skill} Skill，再用 {inspectInstall} 核对每条记录，按 {recommendedAction} 和 Skill 处理。不要按名称匹配或操作清单外的安装记录。",
    missing: "如果报告为 {forgetMissingFiles}（清单文件全部缺失，且无覆盖、共享或替换关系），{nextStep}",
    forget: "直接调用 {forgetCall}，仅移除这条管理记录，无需卸载或回滚。",
    keep: "只说明清单文件已不在，保留管理记录和库条目，不执行写操作，不报告卸载成功。",
    branches:
      "仅在 {safeUninstall} 时用 {uninstallMod}；在 {rollbackInstall} 或 {rollbackReplacement} 时，用报告中的事务 ID（{transactionId}）和相同的 {gameId}、{installId} 申请 {rollbackTransaction}。",
    afterSuccess: "在这些卸载或回滚分支中，成功后才对同一记录调用 {forgetUninstalledMod}。",
    other: "其他异常先说明原因和冲突并提交审核，未解决前保留管理记录。",
    itemByItem: "请在本次会话逐项处理上述目标，每次工具调用仅使用当前项的精确 ID。某项无法处理时记录原因，继续处理其余独立项。最终按项汇总实际结果。",
    sharedPaths: "批量卸载或删除遇到共享路径时，先处理本批中可回滚的记录。每成功一项，重新检查受影响的已选记录，再继续处理。",
    uninstall: ["卸载并保留在管理中这一条安装记录", "批量卸载以下 {count} 个 Mod"],
    remove: ["从管理列表删除这一条安装记录", "批量删除以下 {count} 个 Mod"],
  };
  function expected(locale: LocaleCode, action: "uninstall" | "remove", batch: boolean, targets: string) {
    const doc = locale === "zh-CN" ? {} : TEXT_DOCUMENTS[locale];
    const text = (source: string, args: Record<string, string> = {}) =>
      (doc[source] ?? source).replace(/\{(\w+)\}/g, (_m, name: string) => args[name] ?? TOOLS[name]);
    const parts = [
      text(SOURCE.inspection),
      text(SOURCE.missing, { nextStep: text(action === "remove" ? SOURCE.forget : SOURCE.keep) }),
      text(SOURCE.branches),
      ...(action === "remove" ? [text(SOURCE.afterSuccess)] : []),
      text(SOURCE.other),
      ...(batch ? [text(SOURCE.itemByItem), text(SOURCE.sharedPaths)] : []),
    ];
    const intent = text(SOURCE[action][batch ? 1 : 0], { count: "2" });
    return text(SOURCE.message, { intent, targets, workflow: parts.join(locale === "zh-CN" || locale === "ja" ? "" : " ") });
  }
  const TABLE = (["en", "zh-CN", "ja"] as const).flatMap((locale) =>
    (["uninstall", "remove"] as const).flatMap((action) =>
      [false, true].map((batch) => [`${locale} ${batch ? "batch" : "single"} ${action}`, locale, action, batch] as const),
    ),
  );
  it.each(TABLE)("builds the %s message", (_name, locale, action, batch) => {
    inLocale(locale);
    const targets: ModTarget[] = batch ? [UNINSTALL_TARGET, { gameId: "g1", installId: "i2" }] : [UNINSTALL_TARGET];
    const json = JSON.stringify(batch ? targets : targets[0]);
    expect(buildModRequest(action, targets, batch).content).toBe(expected(locale, action, batch, json));
  });

  it("joins the parts with nothing in Japanese and keeps the tool names in English", () => {
    inLocale("ja");
    const { content } = buildModRequest("uninstall", [UNINSTALL_TARGET], false);
    expect(content).toContain("inspect_install");
    expect(content).toContain("reconciliation.recommendedAction");
    expect(content).toMatch(/ください。レポートが forget_missing_files/);
    expect(content).not.toMatch(/。 /);
  });

  it("writes each target with gameId first", () => {
    const { content } = buildModRequest("install", [{ artifactId: "a1", gameId: "g1" } as ModTarget], false);
    expect(content).toContain('{"gameId":"g1","artifactId":"a1"}');
    expect(content).toContain("match_mod_install");
  });

  it("labels batches", () => {
    expect(batchActionLabels()).toEqual({ install: "批量安装", uninstall: "批量卸载", remove: "批量删除" });
  });
});

describe("recognizeModRequest", () => {
  const CASES: [string, LocaleCode, ModAction, boolean, ModTarget[]][] = [
    ["en single install", "en", "install", false, [{ gameId: "g1", artifactId: "a1" }]],
    ["en batch uninstall", "en", "uninstall", true, [UNINSTALL_TARGET, { gameId: "g1", installId: "i2" }]],
    ["ja single remove", "ja", "remove", false, [UNINSTALL_TARGET]],
    [
      "zh-CN batch install",
      "zh-CN",
      "install",
      true,
      [
        { gameId: "g1", artifactId: "a1" },
        { gameId: "g1", artifactId: "a2" },
      ],
    ],
    ["zh-CN single uninstall", "zh-CN", "uninstall", false, [UNINSTALL_TARGET]],
    ["zh-CN batch remove", "zh-CN", "remove", true, [UNINSTALL_TARGET, { gameId: "g1", installId: "i3" }]],
  ];

  it.each(CASES)("accepts the built %s message with its origin", (_name, locale, action, batch, targets) => {
    inLocale(locale);
    const { content, origin } = buildModRequest(action, targets, batch);
    const ids = targets.map((t) => ("artifactId" in t ? t.artifactId : t.installId));
    const message = { role: "user", content, origin: { ...origin, originalContent: content }, attachments: [] };
    expect(recognizeModRequest(message)).toEqual({ kind: action, batch, gameId: "g1", ids });
    // An edited message is an ordinary message.
    expect(recognizeModRequest({ ...message, content: `${content} ` })).toBeUndefined();
    expect(recognizeModRequest({ ...message, role: "assistant" })).toBeUndefined();
    expect(recognizeModRequest({ ...message, attachments: [{ name: "a.txt" }] })).toBeUndefined();
  });

  it.each(CASES.filter(([, locale]) => locale === "zh-CN"))(
    "reads the zh-CN %s message stored without origin",
    (_name, locale, action, batch, targets) => {
      inLocale(locale);
      const { content } = buildModRequest(action, targets, batch);
      expect(recognizeModRequest({ role: "user", content })).toMatchObject({ kind: action, batch });
      expect(recognizeModRequest({ role: "user", content: content.replace("核对", "检查") })).toBeUndefined();
    },
  );

  it("reads stored messages of the earlier single wording", () => {
    const older =
      "请先读取 system-mod-uninstall Skill，再用 inspect_install 核对该记录，按 reconciliation.recommendedAction 和 Skill 处理：仅在 safe_uninstall 时用 uninstall_mod；在 rollback_install 或 rollback_replacement 时，用报告中的事务 ID（transaction_id）和相同的 game_id、install_id 申请 rollback_transaction；存在冲突时先说明。不要按名称匹配或操作其他安装记录。";
    const content = `我已在游戏详情中明确选择卸载并从管理列表删除这一条安装记录。目标（精确 ID）：{"gameId":"g1","installId":"i1"}。${older}卸载或回滚成功后，再用 forget_uninstalled_mod 对相同游戏和记录执行从管理列表删除。`;
    expect(recognizeModRequest({ role: "user", content })).toEqual({ kind: "remove", batch: false, gameId: "g1", ids: ["i1"] });
  });

  it.each([
    ["a list for a single intent", '[{"gameId":"g1","installId":"i1"}]'],
    ["a third key", '{"gameId":"g1","installId":"i1","name":"x"}'],
    ["spaces inside the JSON", '{"gameId": "g1", "installId": "i1"}'],
  ])("refuses a stored zh-CN message with %s", (_name, targets) => {
    const { content } = buildModRequest("uninstall", [UNINSTALL_TARGET], false);
    const edited = content.replace('{"gameId":"g1","installId":"i1"}', targets);
    expect(recognizeModRequest({ role: "user", content: edited })).toBeUndefined();
  });

  it.each([
    ["a list for a single intent", "uninstall", false, [UNINSTALL_TARGET, { gameId: "g1", installId: "i2" }]],
    ["no targets", "uninstall", true, []],
    ["a third key", "uninstall", false, [{ gameId: "g1", installId: "i1", name: "x" }]],
    ["the other kind's id", "install", false, [UNINSTALL_TARGET]],
    ["repeated ids", "remove", true, [UNINSTALL_TARGET, UNINSTALL_TARGET]],
    [
      "two games",
      "install",
      true,
      [
        { gameId: "g1", artifactId: "a1" },
        { gameId: "g2", artifactId: "a2" },
      ],
    ],
    ["a blank id", "install", false, [{ gameId: "g1", artifactId: "  " }]],
  ] as const)("refuses targets with %s", (_name, action, batch, targets) => {
    expect(checkModRequestTargets(action, batch, targets)).toBeUndefined();
  });
});
