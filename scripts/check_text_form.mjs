// Holds every text file of the tree to what .editorconfig asks of it, as an editor reads it: the
// EditorConfig core (`editorconfig`, which scripts/setup --tests installs) gives each file's
// properties, and this checks the file's bytes against them: the charset, the line ends, the final
// newline, trailing white space and the indent's kind. Files git ignores and binary files are left
// alone. Run by scripts/lint from the root; prints each fault as <file>:<line>: <what>.
import { execFileSync } from "node:child_process";
import { lstatSync, readFileSync } from "node:fs";
import { resolve } from "node:path";

const root = process.cwd();
const listed = (args) =>
  execFileSync("git", ["ls-files", "-z", ...args], { encoding: "utf8", maxBuffer: 64 << 20 })
    .split("\0")
    .filter((file) => file !== "");
const files = [...new Set([...listed(["--cached"]), ...listed(["--others", "--exclude-standard"])])].filter((file) => {
  const stat = lstatSync(file, { throwIfNoEntry: false });
  return stat !== undefined && stat.isFile();
});

// File -> its properties, as `editorconfig` prints them for a list of absolute paths: a section
// "[<path>]" for each, followed by its "name=value" lines; for one file, the lines alone.
function properties(batch) {
  const paths = batch.map((file) => resolve(root, file));
  const out = execFileSync("editorconfig", paths, { encoding: "utf8", maxBuffer: 64 << 20 });
  const found = new Map();
  let current = null;
  if (paths.length === 1) {
    current = new Map();
    found.set(paths[0], current);
  }
  for (const line of out.split("\n")) {
    const section = /^\[(.*)\]$/.exec(line);
    const at = line.indexOf("=");
    if (section && paths.length > 1) {
      current = new Map();
      found.set(section[1], current);
    } else if (current && at > 0) {
      current.set(line.slice(0, at), line.slice(at + 1));
    }
  }
  return found;
}

function faultsOf(file, props) {
  const bytes = readFileSync(file);
  if (bytes.includes(0)) return [];
  const faults = [];
  const say = (line, what) => faults.push(`${file}:${line}: ${what}`);
  if (props.get("charset") === "utf-8") {
    if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) say(1, "a byte order mark (charset = utf-8)");
    try {
      new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch {
      say(1, "not UTF-8 (charset = utf-8)");
      return faults;
    }
  }
  const text = bytes.toString("utf8");
  const lines = text.split("\n");
  const eol = props.get("end_of_line");
  lines.forEach((line, i) => {
    const ended = i < lines.length - 1;
    const body = line.endsWith("\r") ? line.slice(0, -1) : line;
    if (ended && eol === "lf" && line.endsWith("\r")) say(i + 1, "ends with CR LF (end_of_line = lf)");
    if (ended && eol === "crlf" && !line.endsWith("\r")) say(i + 1, "ends with a bare LF (end_of_line = crlf)");
    if (props.get("trim_trailing_whitespace") === "true" && /[ \t]$/.test(body)) say(i + 1, "trailing white space");
    if (props.get("indent_style") === "space" && body.startsWith("\t")) say(i + 1, "indented with a tab (indent_style = space)");
  });
  if (props.get("insert_final_newline") === "true" && text !== "" && !text.endsWith("\n")) {
    say(lines.length, "no final newline (insert_final_newline = true)");
  }
  return faults;
}

const faults = [];
for (let i = 0; i < files.length; i += 400) {
  const batch = files.slice(i, i + 400);
  const found = properties(batch);
  for (const file of batch) faults.push(...faultsOf(file, found.get(resolve(root, file)) ?? new Map()));
}
for (const fault of faults) console.error(fault);
if (faults.length > 0) process.exit(1);
