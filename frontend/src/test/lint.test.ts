// @vitest-environment node
// The house's checks of the front end, held to the faults a developer may well write: each case
// plants one in a copy of the tree and expects the lint (eslint.config.js) or the cycle test's
// graph to name it, file by file and rule by rule; the copy as it is passes both.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { afterEach, describe, expect, it } from "vitest";
import { areaGraph, cycles, importGraph } from "./importGraph";

const FRONTEND = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
// The back end's message catalogue, which the words import from beside its sources.
const CATALOGUE = "src/core/error/message_catalog.json";

const copies: string[] = [];
afterEach(() => {
  for (const copy of copies.splice(0)) rmSync(copy, { recursive: true, force: true });
});

// A copy of the front end's sources, its lint's configuration and what they import from outside,
// laid out as in the repository; the packages are the real ones, linked.
function copyOfTree(): string {
  const root = mkdtempSync(join(tmpdir(), "vlm-lint-"));
  copies.push(root);
  const frontend = join(root, "frontend");
  for (const part of ["src", "locales", "eslint.config.js", "tsconfig.json", "package.json"]) {
    cpSync(join(FRONTEND, part), join(frontend, part), { recursive: true });
  }
  symlinkSync(join(FRONTEND, "node_modules"), join(frontend, "node_modules"), "dir");
  mkdirSync(dirname(join(root, CATALOGUE)), { recursive: true });
  cpSync(join(FRONTEND, "..", CATALOGUE), join(root, CATALOGUE));
  return frontend;
}

// Each fault as "<file>: <rule>" (the file relative to the front end's folder), a cycle of
// modules as "modules: <members>", a circle of areas as "areas: <members>".
async function faults(frontend: string, files: string[]): Promise<string[]> {
  const eslint = new ESLint({ cwd: frontend });
  const results = await eslint.lintFiles(files.length > 0 ? files : ["."]);
  const found = results.flatMap((result) =>
    result.messages.map((message) => `${relative(frontend, result.filePath)}: ${message.ruleId ?? message.message}`),
  );
  const graph = importGraph(join(frontend, "src"));
  for (const members of cycles(graph)) found.push(`modules: ${members.join(" ")}`);
  for (const members of cycles(areaGraph(graph))) found.push(`areas: ${members.join(" ")}`);
  return [...new Set(found)].sort();
}

const ZONE = "import-x/no-restricted-paths";

interface Plant {
  name: string;
  // Files of src/ written anew, by path relative to src/.
  write?: Record<string, string>;
  // Files of src/ changed, by path relative to src/: the text added at their end.
  append?: Record<string, string>;
  expected: string[];
}

const PLANTS: Plant[] = [
  {
    name: "an import of another area's module written with a .js ending",
    write: { "features/game-detail/planted.ts": 'export { platformWord } from "../library/platform.js";\n' },
    expected: [`src/features/game-detail/planted.ts: ${ZONE}`],
  },
  {
    name: "an import written with an ending that names no module",
    write: { "features/game-detail/planted.ts": 'export { platformWord } from "../library/platform.mjs";\n' },
    expected: ["src/features/game-detail/planted.ts: import-x/no-unresolved"],
  },
  {
    name: "a new top-level folder, used by an area and reaching another area's internals",
    write: {
      "utils/names.ts": 'export { platformWord } from "../features/library/platform";\n',
      "features/game-detail/planted.ts": 'export { platformWord } from "../../utils/names";\n',
    },
    expected: ["src/features/game-detail/planted.ts: " + ZONE, "src/utils/names.ts: house/in-a-layer"],
  },
  {
    name: "a new folder of the ground that is no layer of it",
    write: { "shared/hooks/useNothing.ts": "export function useNothing() {}\n" },
    expected: ["src/shared/hooks/useNothing.ts: house/in-a-layer"],
  },
  {
    name: "two areas importing each other through their public entries",
    write: { "features/trash/planted.ts": 'export { runPluginChange } from "../plugins";\n' },
    expected: ["areas: plugins trash"],
  },
  {
    name: "main.tsx importing an area's internals",
    append: { "main.tsx": 'export { platformWord } from "./features/library/platform";\n' },
    expected: [`src/main.tsx: ${ZONE}`],
  },
  {
    name: "a dynamic import of another area's module",
    write: { "features/game-detail/planted.ts": 'export const load = () => import("../library/platform");\n' },
    expected: [`src/features/game-detail/planted.ts: ${ZONE}`],
  },
  {
    name: "a re-export of everything of another area's module",
    write: { "features/game-detail/planted.ts": 'export * from "../library/platform";\n' },
    expected: [`src/features/game-detail/planted.ts: ${ZONE}`],
  },
  {
    name: "a type-only import of another area's module",
    write: {
      "features/game-detail/planted.ts": 'import type * as Platform from "../library/platform";\nexport type Word = typeof Platform.platformWord;\n',
    },
    expected: [`src/features/game-detail/planted.ts: ${ZONE}`],
  },
  {
    name: "the shared ground importing an area",
    write: { "shared/components/planted.ts": 'export { platformWord } from "../../features/library";\n' },
    expected: [`src/shared/components/planted.ts: ${ZONE}`],
  },
  {
    name: "a part of the ground importing one above it",
    write: { "shared/lib/planted.ts": 'export type { Theme } from "../stores/shellStore";\n' },
    expected: [`src/shared/lib/planted.ts: ${ZONE}`],
  },
  {
    name: "an area importing the app",
    write: { "features/library/planted.ts": 'export { App } from "../../app/App";\n' },
    expected: [`src/features/library/planted.ts: ${ZONE}`],
  },
  {
    name: "a module that is no test using the tests' helpers",
    write: { "features/library/planted.ts": 'export { installIpc } from "../../test/ipc";\n' },
    expected: [`src/features/library/planted.ts: ${ZONE}`],
  },
  {
    name: "a test importing another area's module",
    write: {
      "features/game-detail/planted.test.ts": [
        'import { expect, it } from "vitest";',
        'import { platformWord } from "../library/platform";',
        'it("words", () => expect(platformWord("steam")).not.toBe(""));',
        "",
      ].join("\n"),
    },
    expected: [`src/features/game-detail/planted.test.ts: ${ZONE}`],
  },
  {
    name: "an area importing another area's stylesheet",
    write: { "features/game-detail/planted.ts": 'import "../library/library.css";\n' },
    expected: [`src/features/game-detail/planted.ts: ${ZONE}`],
  },
  {
    name: "a hook called under a condition",
    write: {
      "features/library/usePlanted.ts": [
        'import { useState } from "react";',
        "export function usePlanted(on: boolean) {",
        "  if (!on) return 0;",
        "  const [value] = useState(1);",
        "  return value;",
        "}",
        "",
      ].join("\n"),
    },
    expected: ["src/features/library/usePlanted.ts: react-hooks/rules-of-hooks"],
  },
  {
    name: "an effect that leaves out a value it reads",
    write: {
      "features/library/usePlanted.ts": [
        'import { useEffect } from "react";',
        "export function usePlanted(title: string) {",
        "  useEffect(() => {",
        "    document.title = title;",
        "  }, []);",
        "}",
        "",
      ].join("\n"),
    },
    expected: ["src/features/library/usePlanted.ts: react-hooks/exhaustive-deps"],
  },
  {
    name: "two modules of an area importing each other",
    write: {
      "features/library/plantedA.ts": 'import { b } from "./plantedB";\nexport const a = () => b;\n',
      "features/library/plantedB.ts": 'import { a } from "./plantedA";\nexport const b = () => a;\n',
    },
    expected: ["modules: features/library/plantedA.ts features/library/plantedB.ts"],
  },
  {
    name: "a component reaching the command channel itself",
    write: { "features/library/planted.ts": "export const channel = () => window.__VLM_IPC__;\n" },
    expected: ["src/features/library/planted.ts: no-restricted-syntax"],
  },
];

describe("the front end's lint", () => {
  it("passes the tree as it is", async () => {
    expect(await faults(copyOfTree(), [])).toEqual([]);
  });

  it.each(PLANTS)("fails $name", async ({ write = {}, append = {}, expected }) => {
    const frontend = copyOfTree();
    for (const [file, text] of Object.entries(write)) {
      mkdirSync(dirname(join(frontend, "src", file)), { recursive: true });
      writeFileSync(join(frontend, "src", file), text);
    }
    for (const [file, text] of Object.entries(append)) {
      const path = join(frontend, "src", file);
      writeFileSync(path, readFileSync(path, "utf8") + text);
    }
    const planted = [...Object.keys(write), ...Object.keys(append)].map((file) => join("src", file));
    expect(await faults(frontend, planted)).toEqual([...expected].sort());
  });
});
