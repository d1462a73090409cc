// The front end's import graph, read from the sources: every import, re-export and dynamic import
// between its own modules (type-only ones included, as TypeScript resolves them too), found with
// TypeScript's own scanner and resolved by TypeScript's own resolution, so that a specifier written
// with any ending (`./platform.js` for platform.ts) names the module the bundler loads. The cycle
// test holds the real tree to it; the lint's test holds planted trees to it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import ts from "typescript";

const EXTENSIONS = [".ts", ".tsx"];
// The resolution of tsconfig.json: the bundler's, which maps `.js` to `.ts` and `.tsx`.
const OPTIONS: ts.CompilerOptions = {
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  resolveJsonModule: true,
  jsx: ts.JsxEmit.ReactJSX,
};

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "node_modules" ? [] : sourceFiles(path);
    return EXTENSIONS.some((ext) => name.endsWith(ext)) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

const posix = (path: string) => path.split(sep).join("/");

// Module (relative to `sourceRoot`, with "/") -> the modules of `sourceRoot` it imports.
export function importGraph(sourceRoot: string): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of sourceFiles(sourceRoot)) {
    const { importedFiles } = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    const targets = importedFiles.flatMap(({ fileName }) => {
      if (!fileName.startsWith(".")) return [];
      const resolved = ts.resolveModuleName(fileName, file, OPTIONS, ts.sys).resolvedModule?.resolvedFileName;
      if (resolved === undefined || !EXTENSIONS.some((ext) => resolved.endsWith(ext))) return [];
      const target = posix(relative(sourceRoot, resolved));
      return target.startsWith("..") ? [] : [target];
    });
    graph.set(posix(relative(sourceRoot, file)), [...new Set(targets)]);
  }
  return graph;
}

// The area a module belongs to ("features/<area>/..."), or null for the app, the ground and the
// tests' helpers.
export function areaOf(module: string): string | null {
  const [top, area, ...rest] = module.split("/");
  return top === "features" && rest.length > 0 ? area : null;
}

// Area -> the other areas its modules import, whatever module of theirs they name.
export function areaGraph(graph: Map<string, string[]>): Map<string, string[]> {
  const areas = new Map<string, Set<string>>();
  for (const [module, targets] of graph) {
    const from = areaOf(module);
    if (from === null) continue;
    const reached = areas.get(from) ?? new Set<string>();
    areas.set(from, reached);
    for (const target of targets) {
      const to = areaOf(target);
      if (to !== null && to !== from) reached.add(to);
    }
  }
  return new Map([...areas].map(([area, reached]) => [area, [...reached].sort()]));
}

// The cycles of `graph`: each strongly connected part of more than one node, or a node that
// imports itself, as its sorted member list (Tarjan's algorithm).
export function cycles(graph: Map<string, string[]>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (node: string) => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(node, Math.min(low.get(node)!, low.get(next)!));
      } else if (onStack.has(next)) {
        low.set(node, Math.min(low.get(node)!, index.get(next)!));
      }
    }
    if (low.get(node) !== index.get(node)) return;
    const part: string[] = [];
    let member: string;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      part.push(member);
    } while (member !== node);
    if (part.length > 1 || (graph.get(node) ?? []).includes(node)) found.push(part.sort());
  };
  for (const node of graph.keys()) if (!index.has(node)) visit(node);
  return found;
}
