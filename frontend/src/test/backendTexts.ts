// Reads the back end's sources for the fixed Chinese texts it raises under each error kind, so
// that a test can check that every one has a row in the front end's detail table of that kind.
// Texts are found where an error is built from a literal or from a named text constant; texts
// built with placeholders (fmt::format, concatenation) are not fixed and are left out.
import fs from "node:fs";
import path from "node:path";

export interface RaisedText {
  kind: string;
  text: string;
  file: string;
}

const KIND_KEYS: Record<string, string> = {
  conflict: "error.conflict",
  denied: "error.denied",
  download_dns: "error.download_dns",
  invalid: "error.invalid",
  invalid_input_error: "error.invalid",
  not_found: "error.not_found",
  path_escape: "error.path_escape",
  other: "error.raw",
  context_length: "error.raw",
  unsafe_archive: "error.unsafe_archive",
  unsupported: "error.unsupported",
};

const STRING_LITERAL = /"((?:[^"\\\n]|\\.)*)"/g;
const CONSTANT = /\b(k[A-Z]\w*)(?:\[\])?\s*=\s*((?:\s*"(?:[^"\\\n]|\\.)*")+)\s*;/g;
const RAISE = /(?:AppError::(\w+)|\b(invalid_input_error))\(/g;
const HAN = /[\u3400-\u9fff]/;

function unescape(text: string): string {
  return text.replace(/\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|.)/g, (_m, c: string) => {
    if (c.length > 1) return String.fromCharCode(parseInt(c.slice(1), 16));
    return ({ n: "\n", t: "\t", r: "\r" } as Record<string, string>)[c] ?? c;
  });
}

function literals(text: string): string[] {
  return Array.from(text.matchAll(STRING_LITERAL), (m) => unescape(m[1]));
}

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(full, out);
    else if (/\.(cpp|hpp)$/.test(entry.name)) out.push(full);
  }
  return out;
}

// The argument text of the call whose opening parenthesis ends at `start`.
function argumentText(source: string, start: number): string {
  let depth = 1;
  let i = start;
  while (i < source.length && depth > 0) {
    const c = source[i];
    if (c === '"') {
      i++;
      while (i < source.length && source[i] !== '"') i += source[i] === "\\" ? 2 : 1;
    } else if (c === "(") depth++;
    else if (c === ")") depth--;
    i++;
  }
  return source.slice(start, i - 1);
}

export function raisedChineseTexts(srcDir: string): RaisedText[] {
  const files = sourceFiles(srcDir);
  const texts = new Map(files.map((f) => [f, fs.readFileSync(f, "utf8")]));
  const perFile = new Map<string, Map<string, string>>();
  const anywhere = new Map<string, string>();
  for (const [file, text] of texts) {
    const constants = new Map<string, string>();
    for (const m of text.matchAll(CONSTANT)) constants.set(m[1], literals(m[2]).join(""));
    perFile.set(file, constants);
    for (const [name, value] of constants) if (!anywhere.has(name)) anywhere.set(name, value);
  }
  const found: RaisedText[] = [];
  for (const [file, text] of texts) {
    for (const m of text.matchAll(RAISE)) {
      const kind = KIND_KEYS[m[1] ?? m[2]];
      if (!kind) continue;
      const arg = argumentText(text, m.index! + m[0].length);
      if (/format|\+/.test(arg)) continue;
      const values = literals(arg);
      for (const name of arg.match(/\bk[A-Z]\w*/g) ?? []) {
        const value = perFile.get(file)!.get(name) ?? anywhere.get(name);
        if (value !== undefined) values.push(value);
      }
      for (const value of values) {
        if (HAN.test(value) && !value.includes("{}")) found.push({ kind, text: value, file: path.relative(srcDir, file) });
      }
    }
  }
  return found;
}
