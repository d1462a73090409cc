// Tool arguments, results and approval previews with their path fields in display form. Only the
// fields named below change; a field changes only where the value is an object holding that key,
// and a list changes element by element.
import { displayPath } from "../../shared/lib/paths";
import { isRecord } from "./events";

type Shape = (value: unknown) => unknown;

const asIs: Shape = (value) => value;
const path: Shape = (value) => (typeof value === "string" ? displayPath(value) : value);

// Applies `shape` to each element of a list, or to the value itself.
const each =
  (shape: Shape): Shape =>
  (value) =>
    Array.isArray(value) ? value.map(shape) : shape(value);

// Changes the named fields of an object.
const fields =
  (shapes: Record<string, Shape>): Shape =>
  (value) => {
    if (!isRecord(value)) return value;
    let out: Record<string, unknown> | null = null;
    for (const [key, shape] of Object.entries(shapes)) {
      if (!(key in value)) continue;
      (out ??= { ...value })[key] = shape(value[key]);
    }
    return out ?? value;
  };

const FILE_OP_FIELDS: Record<string, string[]> = {
  copy: ["src", "dst"],
  move: ["src", "dst"],
  compress: ["src", "dst"],
  extract: ["src", "dst"],
  mkdir: ["dst"],
  write_text: ["dst"],
};

const fileOp: Shape = (value) => {
  if (!isRecord(value) || typeof value.op !== "string") return value;
  const names = FILE_OP_FIELDS[value.op] ?? [];
  return fields(Object.fromEntries(names.map((n) => [n, path])))(value);
};

const plan: Shape = fields({ entries: each(fields({ operation: fileOp })) });
// A result holding a plan and the preview its approval showed.
const planAndPreview = (preview: Shape): Shape => fields({ plan, preview });
// A result that is itself a plan and also carries one with its preview.
const asPlanWithPreview =
  (preview: Shape): Shape =>
  (value) =>
    planAndPreview(preview)(plan(value));
const pathField = fields({ path });
const readLogs: Shape = fields({ files: each(fields({ file: path })) });
const filesPaths: Shape = fields({ files: each(pathField) });

interface ToolShapes {
  arguments?: Shape;
  result?: Shape;
  preview?: Shape;
}

const PLAN_TOOLS: ToolShapes = { result: asPlanWithPreview(plan), preview: plan };
const installPreview = fields({ installRoot: path, plan });
const draftPreview = fields({ draft: pathField, plan });
const pluginPreview = fields({ deployment: fields({ installPath: path, plan }) });

const TOOLS: Record<string, ToolShapes> = {
  read_dir: { arguments: pathField, result: each(pathField) },
  read_file: { arguments: pathField },
  extract_preview: { arguments: pathField },
  preview_fomod: { arguments: pathField, result: fields({ artifactPath: path }) },
  plan_file_ops: { arguments: fields({ operations: each(fileOp) }), result: asPlanWithPreview(asIs) },
  apply_file_ops: PLAN_TOOLS,
  trash_paths: { ...PLAN_TOOLS, arguments: fields({ paths: each(path) }) },
  restore_trash: PLAN_TOOLS,
  snapshot_create: PLAN_TOOLS,
  uninstall_mod: PLAN_TOOLS,
  plan_install: { arguments: fields({ request: fields({ artifactPath: path }) }), result: fields({ installRoot: path, plan }) },
  install_mod: {
    arguments: fields({ request: fields({ artifactPath: path }) }),
    result: planAndPreview(installPreview),
    preview: installPreview,
  },
  install_library_mod: { result: planAndPreview(installPreview), preview: installPreview },
  write_plugin_draft: { result: planAndPreview(draftPreview), preview: draftPreview },
  install_plugin: { result: planAndPreview(pluginPreview), preview: pluginPreview },
  rollback_transaction: { preview: fields({ originalPlan: plan }) },
  scan_games: {
    arguments: fields({
      options: fields({
        userRoots: each(path),
        steamRoots: each(path),
        epicRoots: each(path),
        epicManifestDirs: each(path),
        legendaryInstalledFiles: each(path),
      }),
    }),
    result: fields({
      candidates: each(fields({ rootPath: path, sources: each(fields({ metadataPath: path })) })),
      warnings: each(pathField),
    }),
  },
  download_mod: { result: pathField },
  download_web_mod: { result: pathField },
  list_installs: { result: each(fields({ installRoot: path, files: each(pathField) })) },
  inspect_install: { result: filesPaths },
  read_logs: { result: readLogs },
  diagnose_game: {
    result: fields({
      logs: readLogs,
      evidence: each(fields({ file: path })),
      fabricStartup: fields({ file: path }),
      fabricDisk: fields({ directory: path }),
      repairSuggestions: each(fields({ fileOpsInput: fields({ ops: each(fileOp) }) })),
    }),
  },
  list_plugin_drafts: { result: each(pathField) },
  validate_plugin: { result: fields({ draft: pathField }) },
};

export function displayToolArguments(tool: string, value: unknown): unknown {
  return (TOOLS[tool]?.arguments ?? asIs)(value);
}

export function displayToolResult(tool: string, value: unknown): unknown {
  return (TOOLS[tool]?.result ?? asIs)(value);
}

export function displayApprovalPreview(tool: string, value: unknown): unknown {
  return (TOOLS[tool]?.preview ?? asIs)(value);
}
