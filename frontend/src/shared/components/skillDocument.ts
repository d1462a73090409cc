// A skill document: YAML front matter between two "---" lines at its very start, then its
// Markdown text. The front matter names the skill and says what it is for; it is read here for
// showing, not as Markdown.

export interface SkillDocument {
  // Top-level text values of the front matter, by key.
  fields: Record<string, string>;
  // The Markdown after the front matter (the whole text when there is none).
  body: string;
}

const OPENING = /^\uFEFF?---[ \t]*\r?\n/;
const CLOSING = /^(?:---|\.\.\.)[ \t]*$/;
const FIELD = /^([A-Za-z_][\w-]*)[ \t]*:(?:[ \t]+(.*?))?[ \t]*$/;
const BLOCK = /^([|>])[+-]?$/;

// A plain or quoted scalar written on the key's own line.
function scalar(raw: string): string {
  if (raw.length >= 2 && raw.startsWith("'") && raw.endsWith("'")) return raw.slice(1, -1).replace(/''/g, "'");
  if (raw.length >= 2 && raw.startsWith('"') && raw.endsWith('"')) {
    try {
      return JSON.parse(raw) as string;
    } catch {
      return raw.slice(1, -1);
    }
  }
  // A comment after a plain value is not part of it.
  return raw.replace(/[ \t]+#.*$/, "");
}

// Reads the front matter's top-level text values: plain, quoted, block (| and >) and folded
// continuation lines. Nested maps and lists are skipped; they have no text to show.
function readFields(lines: string[]): Record<string, string> {
  const fields: Record<string, string> = {};
  let i = 0;
  while (i < lines.length) {
    const match = FIELD.exec(lines[i]);
    i += 1;
    if (!match) continue;
    const [, key, raw = ""] = match;
    const continued: string[] = [];
    while (i < lines.length && (lines[i].trim() === "" || /^[ \t]/.test(lines[i]))) continued.push(lines[i++]);
    while (continued.length > 0 && continued[continued.length - 1].trim() === "") continued.pop();
    const block = BLOCK.exec(raw);
    if (block) {
      const indent = Math.min(...continued.filter((l) => l.trim() !== "").map((l) => l.length - l.trimStart().length));
      const text = continued.map((l) => l.slice(Number.isFinite(indent) ? indent : 0));
      fields[key] =
        block[1] === "|"
          ? text.join("\n")
          : text
              .join(" ")
              .replace(/\s*\n\s*/g, " ")
              .trim();
    } else if (raw !== "") {
      const folded = [raw, ...continued.map((l) => l.trim())].filter((l) => l !== "").join(" ");
      fields[key] = scalar(folded);
    }
  }
  return fields;
}

export function parseSkillDocument(text: string): SkillDocument {
  const opening = OPENING.exec(text);
  if (!opening) return { fields: {}, body: text };
  const lines = text.slice(opening[0].length).split(/\r?\n/);
  const end = lines.findIndex((line) => CLOSING.test(line));
  if (end < 0) return { fields: {}, body: text };
  return {
    fields: readFields(lines.slice(0, end)),
    body: lines
      .slice(end + 1)
      .join("\n")
      .replace(/^\s*\n/, ""),
  };
}
